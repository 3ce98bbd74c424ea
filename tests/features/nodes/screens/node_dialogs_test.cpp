/*
 * Drives the add-node dialogs, the parameter form and the add-node menu through real widgets in a
 * shown window, with a fake store behind them. A test builds a window, hands the fake's callbacks
 * to a dialog, finds its widgets by object name, types or clicks, lets events settle, and then
 * compares widget state, notices and recorded calls. The fake's results are either complete from
 * the start or left pending, and completing a pending one later lets a test look at the busy state
 * first. Object names and visible texts are therefore part of what is checked, and changing one in
 * the interface means changing it here too.
 */
#include <array>

#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "ui/widgets/compact_switch.h"
#include "ui/widgets/desktop_dropdown.h"
#include "ui/widgets/modal_dialog_host.h"
#include "ui/widgets/notice_host.h"
#include "core/base/fake_clock.h"
#include "core/i18n/desktop_locale_scope.h"
#include "features/nodes/models/node_parameter_schema.h"
#include "features/nodes/screens/add_node_dialog.h"
#include "features/nodes/screens/add_node_menu.h"
#include "features/nodes/screens/node_parameter_dialog.h"
#include "features/nodes/services/node_qr_image.h"
#include "tests/features/nodes/support/qr_fixtures.h"
#include "tests/features/nodes/support/nodes_view_fixtures.h"

namespace zelk {
namespace {

// The two links differ in port as well as in the part after '#', so they count as two nodes, and
// the part after '#' is the name the dialog is expected to suggest.
const QString kLinkA = QStringLiteral("socks5://127.0.0.1:1081#Alpha");
const QString kLinkB = QStringLiteral("socks5://127.0.0.1:1082#Beta");

// The node holder's fake: counts calls and answers with results the test holds.
struct FakeStore {
  // Arguments of every call in call order, so a test can check both how often the dialog called
  // and exactly what it passed.
  std::vector<std::pair<QString, QString>> imports;
  std::vector<std::pair<QString, QString>> adds;
  std::vector<std::tuple<std::int64_t, QString, QString>> updates;
  // Already complete by default, so a submit succeeds at once. A test that needs a running or
  // failing call assigns a fresh SharedResult and completes or fails it later.
  SharedResult<int> importResult = SharedResult<int>::completed(1);
  SharedResult<> editResult = SharedResult<>::completed();

  // The callbacks capture this and read the result members when they are called, not when the
  // store is built. A test may therefore swap importResult or editResult after opening the dialog,
  // but the fake must stay at the same address and alive as long as a callback can run.
  NodeStore store() {
    NodeStore s;
    s.importNodes = [this](const QString& text, const QString& name) {
      imports.emplace_back(text, name);
      return importResult;
    };
    s.addNode = [this](const QString& link, const QString& name) {
      adds.emplace_back(link, name);
      return editResult;
    };
    s.updateNode = [this](std::int64_t id, const QString& link, const QString& name) {
      updates.emplace_back(id, link, name);
      return editResult;
    };
    return s;
  }
};

// Shared setup for one top-level window with its theme, language and notices. The clock is
// declared before the widget, so it is destroyed after it and outlives whatever the window owns.
struct Window {
  FakeClock clock;
  QWidget window;
  NoticeHost* notices;
  explicit Window(const QString& language = QStringLiteral("en"), QSize size = {1100, 860}) {
    test::applyTheme();
    // Set before anything is built inside the window, so that dialogs opened later find the
    // language already in place.
    DesktopLocaleScope::set(&window, language);
    window.setAutoFillBackground(true);
    window.resize(size);
    window.show();
    // A missing exposure only logs a warning; the test goes on and its own checks decide the
    // outcome.
    if (!QTest::qWaitForWindowExposed(&window)) qWarning("window not exposed");
    notices = NoticeHost::install(&window, clock);
  }
  // Searches all descendants, so widgets inside open dialogs are found too. The result is null
  // when no child has both this type and this object name.
  template <typename T>
  T* find(const char* name) {
    return window.findChild<T*>(QString::fromUtf8(name));
  }
  // Gives the last entry of the open dialogs, or null when there are none; tests use the null to
  // prove that a dialog closed or never opened.
  ModalDialogHost* topDialog() {
    const QList<ModalDialogHost*> open = ModalDialogHost::openIn(&window);
    return open.isEmpty() ? nullptr : open.last();
  }
};

// Replaces the whole text in one step, in contrast to QTest::keyClicks, which sends one key at a
// time and passes through every half-typed link.
void typeInto(QPlainTextEdit* edit, const QString& text) {
  edit->setFocus();
  edit->setPlainText(text);
  test::settle();
}

// ---- import links ----------------------------------------------------------

TEST(AddNodeDialog, InitialLinksArePreviewedAndNamed) {
  // No typing happens here: the preview, the suggested name and the enabled button must all come
  // from the text passed to showAddNodeDialog.
  Window w;
  FakeStore store;
  showAddNodeDialog(&w.window, store.store(), kLinkA);
  test::settle();
  auto* dialog = w.find<AddNodeDialog>("node-import-dialog");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->parsed().size(), 1);
  EXPECT_EQ(w.find<QLineEdit>("node-edit-name")->text(), QStringLiteral("Alpha"));
  EXPECT_EQ(w.find<QLabel>("node-import-count")->text(), QStringLiteral("1 node"));
  EXPECT_TRUE(w.find<QPushButton>("node-import-submit")->isEnabled());
}

struct ReadCase {
  const char* name;
  QString text;
  // How many nodes the text must yield; the submit button is expected to be enabled exactly when
  // this is above zero.
  int parsed;
  const char* error;  // a part of the message, or null
  bool nameField;
};

class AddNodeDialogReading : public testing::TestWithParam<ReadCase> {};

// Each case starts with an empty dialog and sets the text once. Nothing is submitted, so all
// results must follow from the text change alone.
TEST_P(AddNodeDialogReading, EveryChangeIsReadAtOnce) {
  const ReadCase& c = GetParam();
  Window w;
  FakeStore store;
  showAddNodeDialog(&w.window, store.store());
  test::settle();
  auto* dialog = w.find<AddNodeDialog>("node-import-dialog");
  typeInto(w.find<QPlainTextEdit>("node-import-links"), c.text);
  EXPECT_EQ(dialog->parsed().size(), c.parsed);
  if (c.error) {
    EXPECT_TRUE(dialog->errorText().contains(QString::fromUtf8(c.error)))
        << dialog->errorText().toStdString();
  } else {
    EXPECT_TRUE(dialog->errorText().isEmpty());
  }
  // isVisible() is true only if every ancestor is shown as well, which holds because Window shows
  // itself before the dialog opens.
  EXPECT_EQ(w.find<QLineEdit>("node-edit-name")->isVisible(), c.nameField);
  EXPECT_EQ(w.find<QPushButton>("node-import-submit")->isEnabled(), c.parsed > 0);
}

// Builds links that differ in both port and name. The modulo keeps ports between 1024 and 61023,
// below the 65535 limit, for any count: i = 0 gives port 1024 and name n0, i = 9999 gives port
// 11023 and name n9999.
QString manyLinks(int count) {
  QStringList lines;
  for (int i = 0; i < count; ++i)
    lines << QStringLiteral("socks5://127.0.0.1:%1#n%2").arg(1024 + i % 60000).arg(i);
  return lines.join(QLatin1Char('\n'));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddNodeDialogReading,
    testing::Values(ReadCase{"Blanks", QStringLiteral("  \n\n \t\n"), 0, nullptr, false},
                    ReadCase{"RepeatCountsOnce", kLinkA + QStringLiteral("\n") + kLinkA, 1, nullptr, true},
                    ReadCase{"TwoLinksHideTheName", kLinkA + QStringLiteral("\n\n") + kLinkB, 2, nullptr,
                             false},
                    ReadCase{"BadLineNamesItsNumber", kLinkA + QStringLiteral("\n\nnot a link\n") + kLinkB, 0,
                             "第 3 行", false},
                    ReadCase{"TenThousandLinks", manyLinks(10000), 10000, nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The preview's count line in the plural form of each language: Arabic's
// two/few/many, Russian's one/few/many (21 reads like 1), Japanese without forms.
TEST(AddNodeDialog, TheCountLineTakesThePluralFormOfItsNumber) {
  // The position in this list selects the expected text in each row, so both lists must keep the
  // same order and length.
  constexpr int kCounts[] = {1, 2, 5, 21};
  struct Row {
    const char* language;
    std::array<const char*, 4> expected;  // at the counts above
  } rows[] = {
      {"en", {"1 node", "2 nodes", "5 nodes", "21 nodes"}},
      {"zh", {"1 个节点", "2 个节点", "5 个节点", "21 个节点"}},
      {"ar", {"عقدة واحدة", "عقدتان", "5 عقد", "21 عقدةً"}},
      {"ru", {"1 узел", "2 узла", "5 узлов", "21 узел"}},
      {"ja", {"1 個のノード", "2 個のノード", "5 個のノード", "21 個のノード"}},
  };
  for (const Row& row : rows) {
    // The language is fixed when the window is built, so every row gets its own window and dialog.
    Window w(QString::fromLatin1(row.language));
    FakeStore store;
    showAddNodeDialog(&w.window, store.store());
    test::settle();
    for (std::size_t i = 0; i < std::size(kCounts); ++i) {
      // Each round replaces the text of the previous one, so the count must be computed anew: with
      // 21 links the Russian label returns to the singular form used for 1.
      typeInto(w.find<QPlainTextEdit>("node-import-links"), manyLinks(kCounts[i]));
      EXPECT_EQ(w.find<QLabel>("node-import-count")->text(), QString::fromUtf8(row.expected[i]))
          << row.language << " " << kCounts[i];
    }
  }
}

// The name follows the link until the user types one: a link typed key by
// key, or replaced by another, is named by what the field holds in the end.
TEST(AddNodeDialog, TheNameFollowsTheLinkUntilTypedAndIsIgnoredForManyLinks) {
  Window w;
  FakeStore store;
  // The number the store answers, not the number of links typed, is what the final notice reports;
  // here both are 2.
  store.importResult = SharedResult<int>::completed(2);
  showAddNodeDialog(&w.window, store.store());
  test::settle();
  auto* links = w.find<QPlainTextEdit>("node-import-links");
  auto* name = w.find<QLineEdit>("node-edit-name");
  QTest::keyClicks(links, kLinkA);  // key by key: the "#Alpha" comes last
  EXPECT_EQ(name->text(), QStringLiteral("Alpha"));
  typeInto(links, kLinkB);
  EXPECT_EQ(name->text(), QStringLiteral("Beta"));
  // The cursor stands at the end of the suggested text, so these keys turn "Beta" into "Beta mine"
  // and mark the name as the user's own.
  QTest::keyClicks(name, QStringLiteral(" mine"));
  typeInto(links, kLinkA);
  EXPECT_EQ(name->text(), QStringLiteral("Beta mine")) << "a typed name stays";
  // Deleting by key counts as the user's edit too, but it leaves the field empty, and an empty
  // name goes back to following the link.
  name->selectAll();
  QTest::keyClick(name, Qt::Key_Delete);
  typeInto(links, kLinkB);
  EXPECT_EQ(name->text(), QStringLiteral("Beta")) << "an emptied name is filled again";
  // With two links a single name cannot apply, so the import must get an empty name even though
  // the field held "Beta" a moment before.
  typeInto(links, kLinkA + QStringLiteral("\n") + kLinkB);
  QTest::mouseClick(w.find<QPushButton>("node-import-submit"), Qt::LeftButton);
  ASSERT_EQ(store.imports.size(), 1u);
  EXPECT_EQ(store.imports[0].first, kLinkA + QStringLiteral("\n") + kLinkB);  // as typed
  EXPECT_TRUE(store.imports[0].second.isEmpty());
  // The result was complete before the click, but the dialog reacts to it through the event loop,
  // so closing and the notice are checked only after settling.
  test::settle();
  EXPECT_EQ(w.topDialog(), nullptr);
  EXPECT_EQ(w.notices->currentText(), QStringLiteral("Imported 2 nodes (duplicates skipped)"));
}

TEST(AddNodeDialog, AFailedImportStaysOpenAndAClosedOneShowsNothing) {
  Window w(QStringLiteral("zh"));
  FakeStore store;
  store.importResult = SharedResult<int>();  // pending until the test answers
  // The leading space checks that padding around a link does not keep it from being read.
  showAddNodeDialog(&w.window, store.store(), QStringLiteral(" ") + kLinkA);
  test::settle();
  auto* submit = w.find<QPushButton>("node-import-submit");
  // Surrounding blanks must be removed before the name reaches the store: "  Mine  " arrives as
  // "Mine".
  w.find<QLineEdit>("node-edit-name")->setText(QStringLiteral("  Mine  "));
  QTest::mouseClick(submit, Qt::LeftButton);
  ASSERT_EQ(store.imports.size(), 1u);
  EXPECT_EQ(store.imports[0].second, QStringLiteral("Mine"));
  // While the result is pending, both the button and the text are locked, so what was submitted
  // cannot change under the running import.
  EXPECT_FALSE(submit->isEnabled());
  EXPECT_FALSE(w.find<QPlainTextEdit>("node-import-links")->isEnabled());
  QTest::mouseClick(submit, Qt::LeftButton);
  EXPECT_EQ(store.imports.size(), 1u);  // one import per dialog at a time
  // Failing the pending result must put the error into the dialog and unlock the button, so the
  // user can try again without retyping.
  store.importResult.fail(
      std::make_exception_ptr(NodeLinkParseException(QStringLiteral("该节点链接已存在"))));
  test::settle();
  auto* dialog = w.find<AddNodeDialog>("node-import-dialog");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->errorText(), QStringLiteral("提交失败: NodeLinkParseException: 该节点链接已存在"));
  EXPECT_TRUE(submit->isEnabled());

  // Closed by the backdrop while the import runs: it goes on, nothing is shown.
  store.importResult = SharedResult<int>();
  // The retry gets a new pending result, because the earlier one has already failed and cannot be
  // answered again.
  QTest::mouseClick(submit, Qt::LeftButton);
  // The point lies in the corner of the host, outside the dialog itself, so the press lands on the
  // backdrop.
  QTest::mousePress(w.topDialog(), Qt::LeftButton, {}, QPoint(2, 2));
  // The answer arrives after the dialog was closed. It must be taken without touching the closed
  // dialog and without a success notice.
  store.importResult.complete(1);
  test::settle();
  EXPECT_EQ(w.topDialog(), nullptr);
  EXPECT_TRUE(w.notices->currentText().isEmpty());
}

// ---- parameter form --------------------------------------------------------

NodeParameterDialog* openForm(Window& w, FakeStore& store, NodeProtocol protocol,
                              std::optional<Node> node = {}) {
  // A given node opens the edit form and the protocol argument is not used then; without a node,
  // an empty form for the protocol opens. The form is looked up by name after settling, so callers
  // get null if it did not appear.
  if (node) {
    showEditNodeDialog(&w.window, store.store(), *node);
  } else {
    showNewNodeDialog(&w.window, store.store(), protocol);
  }
  test::settle();
  return w.find<NodeParameterDialog>("node-parameter-dialog");
}

// The name field has an object name of its own; every other key gets a prefix, so "port" becomes
// "node-param-port". Returns null when the form has no line edit for the key.
QLineEdit* field(Window& w, const char* key) {
  return w.window.findChild<QLineEdit*>(std::string(key) == "name"
                                            ? QStringLiteral("node-edit-name")
                                            : QStringLiteral("node-param-") + QString::fromUtf8(key));
}

TEST(NodeParameterDialog, NewNodesStartFromTheProtocolDefaults) {
  // Two protocols with different default ports show that the value depends on the protocol and is
  // not one fixed number.
  const std::pair<NodeProtocol, const char*> cases[] = {{NodeProtocol::hysteria2, "443"},
                                                        {NodeProtocol::socks5, "1080"}};
  for (const auto& [protocol, port] : cases) {
    Window w;
    FakeStore store;
    NodeParameterDialog* dialog = openForm(w, store, protocol);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(field(w, "port")->text(), QString::fromUtf8(port));
    EXPECT_TRUE(field(w, "name")->text().isEmpty());
    EXPECT_TRUE(
        w.find<QLabel>("node-parameter-title")->text().startsWith(QStringLiteral("Add node \u00B7 ")));
    // inputMethodHints() is a set of flags, so each expected flag is tested by itself and others
    // may be set beside it.
    EXPECT_TRUE(field(w, "port")->inputMethodHints() & Qt::ImhDigitsOnly);
    EXPECT_TRUE(field(w, "server")->inputMethodHints() & Qt::ImhNoPredictiveText);
  }
}

TEST(NodeParameterDialog, SavingChecksFirstAndEditsClearOnlyTheirMark) {
  Window w;
  FakeStore store;
  NodeParameterDialog* dialog = openForm(w, store, NodeProtocol::socks5);
  // Saving the untouched form must stop before the store is called, mark name and server, and open
  // the advanced section.
  QTest::mouseClick(w.find<QPushButton>("node-parameter-save"), Qt::LeftButton);
  EXPECT_TRUE(store.adds.empty());
  EXPECT_EQ(dialog->formError(), QStringLiteral("Check the highlighted parameters"));
  EXPECT_TRUE(dialog->advancedOpen());
  EXPECT_TRUE(dialog->fieldErrors().count("name"));
  EXPECT_TRUE(dialog->fieldErrors().count("server"));
  // Typing into server removes its own mark and the message for the whole form, while the mark on
  // name stays until that field is edited.
  QTest::keyClicks(field(w, "server"), QStringLiteral("127.0.0.1"));
  EXPECT_FALSE(dialog->fieldErrors().count("server"));
  EXPECT_TRUE(dialog->fieldErrors().count("name"));
  EXPECT_FALSE(dialog->formError().has_value());
}

struct PortCase {
  const char* name;
  const char* port;
  bool valid;
};

class NodeParameterPorts : public testing::TestWithParam<PortCase> {};

// Name and server are filled with valid values so that the port is the only field under test.
// Values go in through change(), which also allows texts that a user could hardly type into a line
// edit.
TEST_P(NodeParameterPorts, OutOfRangePortsAreMarked) {
  const PortCase& c = GetParam();
  Window w;
  FakeStore store;
  NodeParameterDialog* dialog = openForm(w, store, NodeProtocol::socks5);
  dialog->change("name", QStringLiteral("n"));
  dialog->change("server", QStringLiteral("[::1]"));
  dialog->change("port", QString::fromUtf8(c.port));
  dialog->save();
  test::settle();
  EXPECT_EQ(dialog->fieldErrors().count("port") == 0, c.valid) << c.port;
}

// Covers both ends of the valid range, 1 and 65535, and the first value beyond each, 0 and 65536.
// The last case has a line break between two numbers and must not be read as port 80.
INSTANTIATE_TEST_SUITE_P(Cases, NodeParameterPorts,
                         testing::Values(PortCase{"Zero", "0", false}, PortCase{"TooHigh", "65536", false},
                                         PortCase{"Lowest", "1", true}, PortCase{"Highest", "65535", true},
                                         PortCase{"Words", "80\n80", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NodeParameterDialog, AControllingChoiceSwapsItsFieldsAndKeepsTheirTexts) {
  Window w;
  FakeStore store;
  NodeParameterDialog* dialog = openForm(w, store, NodeProtocol::tuic);
  // The field that is not in use exists but is hidden, so visibility is checked here rather than
  // whether the widget can be found.
  ASSERT_NE(field(w, "uuid"), nullptr);
  EXPECT_TRUE(field(w, "uuid")->isVisible());
  EXPECT_FALSE(field(w, "token")->isVisible());
  // The text is entered while uuid is shown, survives the switch to version 4, where token takes
  // its place, and must be back after the return to 5.
  dialog->change("uuid", QStringLiteral("kept"));
  dialog->change("_tuic-version", QStringLiteral("4"));
  EXPECT_FALSE(field(w, "uuid")->isVisible());
  EXPECT_TRUE(field(w, "token")->isVisible());
  dialog->change("_tuic-version", QStringLiteral("5"));
  EXPECT_EQ(field(w, "uuid")->text(), QStringLiteral("kept"));
  // Labels come in two shapes: port shows a title and the key, separated by a middle dot, while
  // "_tuic-version" shows only its title.
  EXPECT_EQ(dialog->fieldLabel("_tuic-version"), QStringLiteral("TUIC version"));
  EXPECT_EQ(dialog->fieldLabel("port"), QStringLiteral("port \u00B7 port"));
  EXPECT_EQ(dialog->fieldLabel("token"), QStringLiteral("token"));
}

TEST(NodeParameterDialog, ChineseLabelsCarryTheKey) {
  Window w(QStringLiteral("zh"));
  FakeStore store;
  NodeParameterDialog* dialog = openForm(w, store, NodeProtocol::socks5);
  // The title before the dot is translated and the key after it is not. The second label shows
  // that fieldLabel() also answers for a key of another protocol.
  EXPECT_EQ(dialog->fieldLabel("port"), QStringLiteral("端口 \u00B7 port"));
  EXPECT_EQ(dialog->fieldLabel("_tuic-version"), QStringLiteral("TUIC 版本"));
}

TEST(NodeParameterDialog, GenerateUuidRevealAndMieruPortLock) {
  Window w;
  FakeStore store;
  NodeParameterDialog* dialog = openForm(w, store, NodeProtocol::vlessReality);
  field(w, "uuid")->setText(QStringLiteral("old"));
  // The old text must be replaced. A UUID in text form has 36 characters, 32 hex digits and 4
  // hyphens, and index 14 is the first digit of the third group, which holds the version.
  QTest::mouseClick(w.find<QWidget>("node-param-generate-uuid"), Qt::LeftButton);
  const QString uuid = field(w, "uuid")->text();
  EXPECT_EQ(uuid.size(), 36);
  EXPECT_EQ(uuid.at(14), QLatin1Char('4'));  // version 4
  // The new value must reach the form's own values as well as the line edit, since the button
  // changes the text without any typing.
  EXPECT_EQ(dialog->values().at("uuid"), uuid.toStdString());

  Window m;
  NodeParameterDialog* mieru = openForm(m, store, NodeProtocol::mieru);
  EXPECT_TRUE(field(m, "port")->isEnabled());
  // A port range takes the place of the single port, so filling it in must lock the port field.
  mieru->change("port-range", QStringLiteral("2090-2099"));
  EXPECT_FALSE(field(m, "port")->isEnabled());
  bool starred = false;
  for (QLabel* label : m.window.findChildren<QLabel*>()) {
    if (label->text().startsWith(QStringLiteral("port \u00B7 port"))) starred = label->text().endsWith('*');
  }
  EXPECT_FALSE(starred);
  // A secret field hides its text until the eye shows it.
  QLineEdit* password = field(m, "password");
  ASSERT_NE(password, nullptr);
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  QTest::mouseClick(m.find<QWidget>("node-param-reveal-password"), Qt::LeftButton);
  EXPECT_EQ(password->echoMode(), QLineEdit::Normal);
}

TEST(NodeParameterDialog, ANarrowWindowPutsEveryFieldOnItsOwnRow) {
  Window wide;
  FakeStore store;
  EXPECT_TRUE(openForm(wide, store, NodeProtocol::socks5)->twoColumns());
  // Same protocol and same form, only 600 pixels wide instead of the default 1100, so the width
  // alone decides between one and two columns.
  Window narrow(QStringLiteral("en"), {600, 700});
  EXPECT_FALSE(openForm(narrow, store, NodeProtocol::socks5)->twoColumns());
}

TEST(NodeParameterDialog, AnUnreadableLinkCanBeLookedAtButNotSaved) {
  Window w;
  FakeStore store;
  Node node = test::makeNode(9, "Broken");
  // The link has no host and cannot be parsed. The form then shows the name and port stored in the
  // node itself, which is why port 1090 appears.
  node.link = QStringLiteral("socks5://");
  node.server = QStringLiteral("10.0.0.1");
  node.port = 1090;
  NodeParameterDialog* dialog = openForm(w, store, NodeProtocol::socks5, node);
  EXPECT_TRUE(dialog->readFailed());
  EXPECT_EQ(field(w, "name")->text(), QStringLiteral("Broken"));
  EXPECT_EQ(field(w, "port")->text(), QStringLiteral("1090"));
  EXPECT_FALSE(w.find<QPushButton>("node-parameter-save")->isEnabled());
  // Unlike an ordinary check error, this message must survive an edit: the original parameters are
  // still unknown, so saving stays impossible.
  dialog->change("name", QStringLiteral("x"));
  EXPECT_EQ(dialog->formError(), QStringLiteral("Unable to read existing parameters / 无法读取原节点参数"));
}

TEST(NodeParameterDialog, ANameOnlyEditKeepsTheLinkAndAFailureStaysOpen) {
  Window w;
  FakeStore store;
  Node node = test::makeNode(4, "Old");
  // The name inside the link differs from the node's name. If the form rebuilt the link instead of
  // passing it on, the comparison below would notice any change in its spelling.
  node.link = QStringLiteral("socks5://dXNlcjpwYXNz@127.0.0.1:1081#Old%20name");
  NodeParameterDialog* dialog = openForm(w, store, NodeProtocol::socks5, node);
  ASSERT_FALSE(dialog->readFailed());
  field(w, "name")->clear();
  QTest::keyClicks(field(w, "name"), QStringLiteral("  New  "));
  // Left pending so that the saving state can be seen between the click and the answer.
  store.editResult = SharedResult<>();
  QTest::mouseClick(w.find<QPushButton>("node-parameter-save"), Qt::LeftButton);
  ASSERT_EQ(store.updates.size(), 1u);
  EXPECT_EQ(std::get<1>(store.updates[0]), node.link);  // byte for byte
  EXPECT_EQ(std::get<2>(store.updates[0]), QStringLiteral("New"));
  // While the save runs the form cannot be cancelled, so its outcome always has a place to be
  // shown.
  EXPECT_TRUE(dialog->isSaving());
  EXPECT_FALSE(w.find<QPushButton>("node-parameter-cancel")->isEnabled());
  // The failure has to end the saving state, show the reason and leave the form open with the save
  // button usable again.
  store.editResult.fail(std::make_exception_ptr(
      NodeLinkParseException(QStringLiteral("该节点链接已存在 / Node link already exists"))));
  test::settle();
  EXPECT_EQ(dialog->formError(),
            QStringLiteral(
                "Submission failed: NodeLinkParseException: 该节点链接已存在 / Node link already exists"));
  EXPECT_TRUE(w.find<QPushButton>("node-parameter-save")->isEnabled());
  EXPECT_NE(w.topDialog(), nullptr);
}

// ---- add-node menu ---------------------------------------------------------

struct MenuRig {
  Window w;
  FakeStore store;
  // The answer of the file picker, pending until a test completes it. It can be completed once, so
  // a rig serves a single pick.
  SharedResult<std::optional<QString>> picked;
  int decodes = 0;
  bool realDecoder = true;
  AddNodeMenu* menu;
  explicit MenuRig(const QString& language = QStringLiteral("en")) : w(language) {
    AddNodeMenuEnvironment environment;
    environment.store = store.store();
    // Stands in for the system file dialog. The check inside runs on every pick and fixes both the
    // set of extensions and their order.
    environment.pickFile = [this](QWidget*, const QString&, const QStringList& extensions) {
      EXPECT_EQ(extensions.join(QLatin1Char(',')), QStringLiteral("png,jpg,jpeg,webp,bmp,gif"));
      return picked;
    };
    // Counts the calls and then runs the real decoder, so the tests cover actual image reading and
    // can still prove that it was skipped.
    environment.decode = [this](const QByteArray& bytes) {
      ++decodes;
      return decodeNodeQrImage(bytes);
    };
    // The window is the parent and deletes the menu button, so the rig keeps only a plain pointer.
    menu = new AddNodeMenu(environment, &w.window);
    menu->move(20, 20);
    menu->resize(menu->sizeHint());
    menu->show();
    test::settle();
  }
  // The import has to start first, since that is what asks for the file; completing the pending
  // answer then continues it. An empty path stands for a cancelled picker.
  void pick(const std::optional<QString>& path) {
    menu->importQrImage();
    picked.complete(path);
    // The decoder answers from its worker thread through the event loop.
    EXPECT_TRUE(QTest::qWaitFor([this] { return !menu->isBusy(); }, 10000));
    test::settle();
  }
};

// The file is closed, and its data written out, when the local QFile goes out of scope, so the
// content is complete by the time the caller uses the path.
QString writeFile(QTemporaryDir& dir, const char* name, const QByteArray& bytes) {
  const QString path = dir.filePath(QString::fromUtf8(name));
  QFile file(path);
  file.open(QIODevice::WriteOnly);
  file.write(bytes);
  return path;
}

TEST(AddNodeMenu, CancellingThePickerShowsNothing) {
  MenuRig rig;
  rig.pick(std::nullopt);
  // Cancelling is not an error: the button must be usable again, with neither a notice nor a
  // dialog.
  EXPECT_FALSE(rig.menu->isBusy());
  EXPECT_TRUE(rig.menu->isEnabled());
  EXPECT_TRUE(rig.w.notices->currentText().isEmpty());
  EXPECT_EQ(rig.w.topDialog(), nullptr);
}

// To a screen reader "Add node" is a button that opens a menu: pressed, the
// menu opens; while an addition runs it is unavailable.
TEST(AddNodeMenu, AScreenReaderPressesItAsAMenuButton) {
  MenuRig rig;
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(rig.menu);
  ASSERT_NE(accessible, nullptr);
  EXPECT_EQ(accessible->role(), QAccessible::ButtonMenu);
  EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Add node"));
  EXPECT_TRUE(accessible->state().hasPopup);
  QAccessibleActionInterface* actions = accessible->actionInterface();
  ASSERT_NE(actions, nullptr);
  EXPECT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::showMenuAction()));
  // Goes through the accessibility action instead of a mouse click, so it proves that assistive
  // tools can open the menu too.
  actions->doAction(QAccessibleActionInterface::pressAction());
  test::settle();
  auto* list = rig.menu->findChild<QWidget*>(QStringLiteral("add-node-menu-list"));
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->isVisible());
  // The popup is closed before the next part, which needs the button itself in its busy state.
  list->close();
  test::settle();

  // The picker has not answered yet, so the button stays busy. The interface obtained earlier must
  // report this live, by its state and by offering no actions.
  rig.menu->importQrImage();
  EXPECT_TRUE(accessible->state().disabled);
  EXPECT_TRUE(actions->actionNames().isEmpty());
  rig.picked.complete(std::nullopt);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !rig.menu->isBusy(); }, 10000));
  EXPECT_FALSE(accessible->state().disabled);
}

struct QrCase {
  const char* name;
  // Content of the picked file; the test stores it as "picked.png" whatever it holds, so the
  // extension tells nothing about the case.
  QByteArray bytes;
  const char* notice;
};

class AddNodeMenuQrFailures : public testing::TestWithParam<QrCase> {};

TEST_P(AddNodeMenuQrFailures, EachFailureHasItsMessage) {
  const QrCase& c = GetParam();
  MenuRig rig;
  QTemporaryDir dir;
  rig.pick(writeFile(dir, "picked.png", c.bytes));
  EXPECT_EQ(rig.w.notices->currentText(), QString::fromUtf8(c.notice));
  EXPECT_EQ(rig.w.topDialog(), nullptr);
}

// Draws a fixed colour pattern without a QR code. The modulo keeps each channel within 0 to 255,
// for example x = 300 gives red 44, and with no random input every run sees the same image.
QImage photo() {
  QImage image(320, 240, QImage::Format_RGB32);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, qRgb(x % 256, y % 256, (x * y) % 256));
  }
  return image;
}

// The cases fail one step later each time: the bytes are no image, the image has no code, and the
// code holds text but no link. Each step has its own message.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddNodeMenuQrFailures,
    testing::Values(QrCase{"TextFileNamedPng", QByteArrayLiteral("hello, not an image"),
                           "Cannot read this image. Choose a PNG, JPG or another supported image."},
                    QrCase{"PhotoWithoutCode", qrfixture::encoded(photo(), "PNG"),
                           "No QR code found. Choose an image with a clear, complete QR code."},
                    QrCase{"PlainTextCode", qrfixture::encoded(qrfixture::code("just some words"), "PNG"),
                           "The QR code does not contain valid node links."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AddNodeMenu, AFileAboveTheLimitIsRefusedUnread) {
  MenuRig rig;
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("huge.png"));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // One byte over the limit is the smallest size that must be refused. The decode counter below
  // shows that the size was judged before decoding.
  ASSERT_TRUE(file.resize(AddNodeMenu::kMaxImageBytes + 1));  // sparse: nothing is written
  file.close();
  rig.pick(path);
  EXPECT_EQ(rig.decodes, 0);
  EXPECT_EQ(rig.w.notices->currentText(),
            QStringLiteral("Cannot read this image. Choose a PNG, JPG or another supported image."));
}

TEST(AddNodeMenu, AnUnreadableFileHasTheGeneralMessage) {
  MenuRig rig;
  // A file that cannot be opened gets a different message from one that opens but is no image.
  rig.pick(QStringLiteral("/nonexistent/folder/none.png"));
  EXPECT_EQ(rig.w.notices->currentText(),
            QStringLiteral("Cannot read the QR image. Please choose it again."));
}

TEST(AddNodeMenu, WhileAnImportRunsTheButtonDoesNothing) {
  MenuRig rig;
  // The unanswered picker keeps the import running, so the click comes while the button is busy;
  // menu() stays null because no menu was ever built.
  rig.menu->importQrImage();
  EXPECT_TRUE(rig.menu->isBusy());
  QTest::mouseClick(rig.menu, Qt::LeftButton);
  EXPECT_EQ(rig.menu->menu(), nullptr);
  rig.picked.complete(std::nullopt);
  test::settle();
  EXPECT_FALSE(rig.menu->isBusy());
}

TEST(AddNodeMenu, EntriesInOrderWithUntranslatedProtocols) {
  for (const char* language : {"en", "zh"}) {
    MenuRig rig(QString::fromUtf8(language));
    QTest::mouseClick(rig.menu, Qt::LeftButton);
    ScrollingMenu* menu = rig.menu->menu();
    ASSERT_NE(menu, nullptr);
    QStringList keys;
    QStringList labels;
    for (QAction* action : menu->actions()) {
      // Separators are left out so that the positions below count real entries only.
      if (action->isSeparator()) continue;
      keys << action->objectName();
      labels << action->text();
    }
    // Two import entries followed by 18 protocols. The protocol at index 6 of the list below is
    // therefore entry 8, which is what the "ss" check relies on.
    ASSERT_EQ(keys.size(), 20);
    EXPECT_EQ(keys.at(0), QStringLiteral("node-menu-import-links"));
    EXPECT_EQ(keys.at(1), QStringLiteral("node-menu-import-qr-image"));
    EXPECT_EQ(labels.at(0),
              std::string(language) == "zh" ? QStringLiteral("导入链接") : QStringLiteral("Import links"));
    const QStringList protocols = {"VLESS / TLS / Vision",
                                   "VLESS / Reality",
                                   "Trojan",
                                   "VMess",
                                   "Hysteria2",
                                   "TUIC",
                                   "Shadowsocks",
                                   "ShadowsocksR",
                                   "SOCKS5",
                                   "HTTP",
                                   "Snell",
                                   "AnyTLS",
                                   "Mieru",
                                   "Sudoku",
                                   "MASQUE",
                                   "TrustTunnel",
                                   "SSH",
                                   "WireGuard"};
    // The same list is expected in both languages, while the first label changes with the
    // language.
    EXPECT_EQ(labels.mid(2), protocols);
    EXPECT_EQ(keys.at(2), QStringLiteral("node-menu-add-vless-vision"));
    EXPECT_EQ(keys.at(8), QStringLiteral("node-menu-add-ss"));
    EXPECT_EQ(keys.last(), QStringLiteral("node-menu-add-wireguard"));
    menu->close();
  }
}

TEST(AddNodeMenu, AProtocolEntryOpensItsForm) {
  MenuRig rig;
  QTest::mouseClick(rig.menu, Qt::LeftButton);
  // Triggers the entry directly by its object name, so the test does not depend on where the popup
  // is placed or scrolled.
  rig.menu->menu()->findChild<QAction*>(QStringLiteral("node-menu-add-socks5"))->trigger();
  test::settle();
  auto* form = rig.w.find<NodeParameterDialog>("node-parameter-dialog");
  ASSERT_NE(form, nullptr);
  // 1080 is the SOCKS5 default, which shows that the entry passed its own protocol on to the form.
  EXPECT_EQ(field(rig.w, "port")->text(), QStringLiteral("1080"));
}

}  // namespace
}  // namespace zelk
