#include "features/policy/state/policy_draft.h"

#include <algorithm>

#include "features/policy/models/policy_check.h"

namespace zelk {

bool PolicyDraft::isDirty() const {
  if (!draft->id) return true;
  if (draft->name != base->name || draft->description != base->description || draft->emoji != base->emoji)
    return true;
  if (draft->rules.size() != base->rules.size()) return true;
  for (std::size_t i = 0; i < draft->rules.size(); ++i) {
    const Rule& a = draft->rules[i];
    const Rule& b = base->rules[i];
    if (a.type != b.type || a.value != b.value || a.action != b.action || a.dnsMode != b.dnsMode ||
        a.network != b.network || a.port != b.port)
      return true;
  }
  return false;
}

namespace {
DraftRef makeDraft(PolicyRef draft, PolicyRef base) {
  return std::make_shared<const PolicyDraft>(PolicyDraft{std::move(draft), std::move(base)});
}
}  // namespace

PolicyDraftNotifier::PolicyDraftNotifier(PolicyProviders& providers, QObject* parent)
    : QObject(parent), m_providers(providers) {
  // The selection and the list change synchronously, so following them at
  // once keeps the draft up to date before any operation reads it.
  connect(&providers, &PolicyProviders::selectedChanged, this, &PolicyDraftNotifier::rebuild);
  rebuild();
}

void PolicyDraftNotifier::rebuild() {
  const std::optional<std::int64_t> selectedId = m_providers.selectedPolicyId().value();
  const PolicyRef selected = m_providers.selectedPolicy();
  const DraftRef& current = value();
  if (current && current->isDirty() &&
      (selectedId == m_selectedId ||
       (current->draft->id && selected && current->draft->id == selected->id))) {
    m_selectedId = selectedId;
    return;
  }
  m_selectedId = selectedId;
  if (current && selected && current->draft == selected && current->base == selected) return;
  setDraft(selected ? makeDraft(selected, selected) : nullptr);
}

void PolicyDraftNotifier::setDraft(DraftRef draft) { m_state.set(std::move(draft)); }

void PolicyDraftNotifier::startNew(Policy policy) {
  PolicyRef made = std::make_shared<const Policy>(std::move(policy));
  setDraft(makeDraft(made, made));
}

void PolicyDraftNotifier::update(Policy policy) {
  if (!value()) return;
  setDraft(makeDraft(std::make_shared<const Policy>(std::move(policy)), value()->base));
}

void PolicyDraftNotifier::updateRules(const std::function<void(std::vector<Rule>&)>& change) {
  if (!value()) return;
  std::vector<Rule> rules = value()->draft->rules;
  change(rules);
  update(value()->draft->copyWith({.rules = std::move(rules)}));
}

void PolicyDraftNotifier::addRule(Rule rule) {
  updateRules([&](std::vector<Rule>& rules) { rules.push_back(std::move(rule)); });
}

void PolicyDraftNotifier::updateRule(const QString& id, Rule rule) {
  updateRules([&](std::vector<Rule>& rules) {
    for (Rule& r : rules) {
      if (r.id == id) r = rule;
    }
  });
}

void PolicyDraftNotifier::deleteRule(const QString& id) {
  updateRules(
      [&](std::vector<Rule>& rules) { std::erase_if(rules, [&](const Rule& r) { return r.id == id; }); });
}

void PolicyDraftNotifier::reorder(int oldIndex, int newIndex) {
  updateRules([&](std::vector<Rule>& rules) {
    const int count = static_cast<int>(rules.size());
    // Indices outside the list (a stale drag report) change nothing.
    if (oldIndex < 0 || oldIndex >= count || newIndex < 0 || newIndex > count) return;
    Rule moved = rules[static_cast<std::size_t>(oldIndex)];
    rules.erase(rules.begin() + oldIndex);
    const int target = oldIndex < newIndex ? newIndex - 1 : newIndex;
    rules.insert(rules.begin() + target, std::move(moved));
  });
}

void PolicyDraftNotifier::undo() {
  if (!value()) return;
  setDraft(makeDraft(value()->base, value()->base));
}

void PolicyDraftNotifier::discard() {
  const PolicyRef selected = m_providers.selectedPolicy();
  setDraft(selected ? makeDraft(selected, selected) : nullptr);
}

bool PolicyDraftNotifier::markSaved(const PolicyRef& saved, const DraftRef& startedFrom) {
  const DraftRef current = value();
  if (!current || !startedFrom || current->base != startedFrom->base) return false;
  PolicyRef draft = saved;
  if (current != startedFrom) {
    draft = std::make_shared<const Policy>(current->draft->copyWith({.id = saved->id}));
  }
  setDraft(makeDraft(std::move(draft), saved));
  return true;
}

PolicyEditorActions::PolicyEditorActions(PolicyProviders& providers, PolicyDraftNotifier& drafts,
                                         DiscardQuestion question, QObject* parent)
    : QObject(parent), m_providers(providers), m_drafts(drafts), m_question(std::move(question)) {}

SharedResult<PolicyRef> PolicyEditorActions::save() { return SharedResult<PolicyRef>::run(doSave()); }

QCoro::Task<PolicyRef> PolicyEditorActions::doSave() {
  if (m_disposed || m_saving.value()) co_return PolicyRef();
  const DraftRef startedFrom = m_drafts.value();
  if (!startedFrom || !startedFrom->isDirty()) co_return PolicyRef();
  // A rule the core refuses would fail every connect with this policy: the
  // save is refused with the rule named, and the draft stays for fixing.
  checkPolicyForCore(*startedFrom->draft);
  QPointer<PolicyEditorActions> self(this);
  m_saving.set(true);
  PolicyRef saved;
  try {
    SharedResult<PolicyRef> saving = m_providers.list().save(*startedFrom->draft);
    PolicyRef got = co_await saving;
    saved = got;
    if (self.isNull() || m_disposed) co_return saved;
    if (m_drafts.markSaved(saved, startedFrom)) m_providers.selectedPolicyId().set(saved->id);
  } catch (...) {
    if (!self.isNull() && !m_disposed) m_saving.set(false);
    throw;
  }
  m_saving.set(false);
  co_return saved;
}

SharedResult<bool> PolicyEditorActions::confirmDiscard(QWidget* context) {
  return SharedResult<bool>::run(doConfirm(QPointer<QWidget>(context), context != nullptr));
}

QCoro::Task<bool> PolicyEditorActions::doConfirm(QPointer<QWidget> context, bool hadContext) {
  if (m_disposed || m_confirming) co_return false;
  if (m_saving.value()) co_return false;
  if (!m_drafts.isDirty()) co_return true;
  QPointer<PolicyEditorActions> self(this);
  m_confirming = true;
  std::optional<bool> answer;
  try {
    SharedResult<std::optional<bool>> asked = m_question(context.data());
    answer = co_await asked;
  } catch (...) {
    if (!self.isNull()) m_confirming = false;
    throw;
  }
  if (self.isNull()) co_return false;
  m_confirming = false;
  const bool viewShown = !hadContext || (!context.isNull() && context->isVisible());
  if (m_disposed || !viewShown || answer != true) co_return false;
  m_drafts.discard();
  co_return true;
}

}  // namespace zelk
