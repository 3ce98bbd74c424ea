#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QWidget>

#include "core/base/shared_result.h"
#include "core/base/state.h"
#include "features/policy/state/policy_list.h"

namespace zelk {

// The policy as edited and the version the editing started from.
struct PolicyDraft {
  PolicyRef draft;
  PolicyRef base;

  // A policy never saved is dirty; otherwise texts and rules (without their
  // ids) are compared position by position.
  bool isDirty() const;
};

using DraftRef = std::shared_ptr<const PolicyDraft>;

// The editor's draft. It follows the selected policy, but a dirty draft
// survives reloads of the list (a save elsewhere, a language change) while the
// same policy stays selected.
class PolicyDraftNotifier : public QObject {
  Q_OBJECT
 public:
  explicit PolicyDraftNotifier(PolicyProviders& providers, QObject* parent = nullptr);

  const DraftRef& value() const { return m_state.value(); }
  StateNotifier& state() { return m_state; }
  // False without a draft, else the draft's isDirty.
  bool isDirty() const { return value() && value()->isDirty(); }

  void startNew(Policy policy);
  void update(Policy policy);
  void addRule(Rule rule);
  void updateRule(const QString& id, Rule rule);
  void deleteRule(const QString& id);
  // `newIndex` counts positions before the removal, as a drag-and-drop list reports them.
  void reorder(int oldIndex, int newIndex);
  void undo();
  void discard();
  // The draft that was current when a save began; false when it was replaced meanwhile.
  bool markSaved(const PolicyRef& saved, const DraftRef& startedFrom);

 private:
  void rebuild();
  void setDraft(DraftRef draft);
  void updateRules(const std::function<void(std::vector<Rule>&)>& change);

  PolicyProviders& m_providers;
  State<DraftRef> m_state;
  std::optional<std::int64_t> m_selectedId;
};

// Asks whether unsaved edits may go: yes, no, or nothing (dismissed).
using DiscardQuestion = std::function<SharedResult<std::optional<bool>>(QWidget* context)>;

// Save and the leave guard of the policy editor.
class PolicyEditorActions : public QObject {
  Q_OBJECT
 public:
  PolicyEditorActions(PolicyProviders& providers, PolicyDraftNotifier& drafts, DiscardQuestion question,
                      QObject* parent = nullptr);

  State<bool>& saveInProgress() { return m_saving; }

  // The saved policy, or none when there was nothing to save or a save runs.
  SharedResult<PolicyRef> save();
  // True when leaving may go ahead. `context` is the view asking; when it is
  // no longer shown by the time the answer comes, the answer is no.
  SharedResult<bool> confirmDiscard(QWidget* context);

  // Makes save and the guard inert (the owner is going away).
  void dispose() { m_disposed = true; }

  // The policy page shown now, over which the router's leave question opens;
  // none once it is gone.
  void setPage(QWidget* page) { m_page = page; }
  QWidget* page() const { return m_page.data(); }

 private:
  QCoro::Task<PolicyRef> doSave();
  QCoro::Task<bool> doConfirm(QPointer<QWidget> context, bool hadContext);

  PolicyProviders& m_providers;
  PolicyDraftNotifier& m_drafts;
  DiscardQuestion m_question;
  State<bool> m_saving{false};
  bool m_disposed = false;
  bool m_confirming = false;
  QPointer<QWidget> m_page;
};

}  // namespace zelk
