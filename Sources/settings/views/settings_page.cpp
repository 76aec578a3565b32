#include "settings/views/settings_page.h"

#include "ui/long_text.h"
#include "ui/named_field.h"
#include "ui/palette.h"
#include "ui/type_scale.h"
#include "platform/spawn.h"
#include "settings/views/skills_settings.h"
#include "workspace/workspace_isolation.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QStandardPaths>
#include <QStackedLayout>
#include <QTabBar>
#include <QVBoxLayout>

namespace sylvarin {

namespace {

void muted(QWidget* widget) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, Palette::muted());
  widget->setPalette(palette);
}

QLabel* heading(const QString& text, double size, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(TypeScale::native(size, QFont::DemiBold));
  return label;
}

QCoro::Task<> reloadIgnoringErrors(QPointer<AppState> state) {
  if (!state) co_return;
  try {
    co_await state->reload();
  } catch (...) {
    // The reload reports through AppState's own fields.
  }
}

// Whether `workspace` holds a folder the owner imported, not the empty one
// that connecting without a choice makes under the program's cache. Only
// the registry of prepared volumes is asked, never the disk.
bool importedFolder(const QString& workspace) {
  if (workspace.isEmpty()) return false;
  const std::shared_ptr<WorkspaceIsolation> isolation = WorkspaceIsolation::registered(QDir::cleanPath(workspace));
  if (!isolation) return true;
  const QString ownSources = QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
                                             QStringLiteral("/SylvarinWorkspaceSources"));
  return !QDir::cleanPath(isolation->proof().source).startsWith(ownSources + u'/');
}

QCoro::Task<> connectFor(QPointer<AppState> state, QUuid owner) {
  if (!state) co_return;
  co_await state->connectAgent(owner);
}

}  // namespace

SettingsPage::SettingsPage(AppState& state, QWidget* parent)
    : QWidget(parent), state_(state), owner_(state.sessionToken()), skills_(state.skillsLibrary()) {
  // One scroll area for the whole page, title and tabs included: on a small
  // screen at a large scale (640 by 400 points) a fixed title over a scroll
  // area of its own left the settings a strip to scroll through.
  auto* frame = new QVBoxLayout(this);
  frame->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("settingsScroll"));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  frame->addWidget(scroll_);
  auto* sheet = new QWidget;
  auto* outer = new QHBoxLayout(sheet);
  outer->setContentsMargins(32, 32, 32, 32);
  auto* page = new QWidget(sheet);
  page->setMaximumWidth(1100);
  page->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  // Up to 1,100 wide, centred: the stretches share what is left.
  outer->addStretch(1);
  outer->addWidget(page, 1000);
  outer->addStretch(1);
  scroll_->setWidget(sheet);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(20);
  column->addWidget(heading(QStringLiteral("Settings"), 21, page));
  tabs_ = new QTabBar(page);
  tabs_->setAccessibleName(QStringLiteral("Settings section"));
  tabs_->setExpanding(false);
  tabs_->setDrawBase(false);
  tabs_->addTab(QStringLiteral("General"));
  tabs_->addTab(QStringLiteral("Skills"));
  column->addWidget(tabs_, 0, Qt::AlignLeft);
  content_ = new QStackedLayout;
  general_ = buildGeneral();
  content_->addWidget(general_);
  column->addLayout(content_, 1);

  connect(tabs_, &QTabBar::currentChanged, this,
          [this](int index) { setTab(index == 1 ? QStringLiteral("Skills") : QStringLiteral("General")); });
  connect(&state_, &AppState::changed, this, [this](AppState::Field field) {
    refresh();
    // Motion is applied after each change, never on first show.
    if (field == AppState::Field::Motion) state_.applyFilter();
  });
  refresh();
}

QWidget* SettingsPage::buildGeneral() {
  // Scrolled with the page, not in a scroll area of its own.
  auto* holder = new QWidget(this);
  auto* holderRow = new QHBoxLayout(holder);
  holderRow->setContentsMargins(0, 0, 0, 0);
  auto* body = new QWidget(holder);
  body->setMaximumWidth(860);
  body->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  holderRow->addWidget(body, 1000);
  holderRow->addStretch(1);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(24);

  auto* header = new QHBoxLayout;
  header->addWidget(heading(QStringLiteral("General"), 21, body));
  header->addStretch(1);
  reload_ = new QPushButton(QStringLiteral("Reload"), body);
  header->addWidget(reload_);
  column->addLayout(header);

  email_ = new QLabel(body);
  email_->setTextFormat(Qt::PlainText);
  muted(email_);
  column->addWidget(email_);

  auto* themeRow = new QHBoxLayout;
  themeRow->addWidget(heading(QStringLiteral("Theme"), 17.5, body));
  themeRow->addStretch(1);
  theme_ = new QComboBox(body);
  theme_->setAccessibleName(QStringLiteral("Theme"));
  theme_->addItem(QStringLiteral("Default"), false);
  theme_->addItem(QStringLiteral("Sylvarin"), true);
  theme_->setFixedWidth(180);
  themeRow->addWidget(theme_);
  column->addLayout(themeRow);

  motion_ = new QCheckBox(QStringLiteral("Motion"), body);
  column->addWidget(motion_);

  auto* divider = new QFrame(body);
  divider->setFrameShape(QFrame::HLine);
  column->addWidget(divider);
  column->addWidget(heading(QStringLiteral("AI"), 17.5, body));

  auto* serverRow = new QHBoxLayout;
  auto* serverLabel = new QLabel(QStringLiteral("Server"), body);
  serverRow->addWidget(serverLabel);
  server_ = new QComboBox(body);
  server_->setAccessibleName(QStringLiteral("Server"));
  server_->addItem(QStringLiteral("Vextrel"), static_cast<int>(ModelProvider::Vextrel));
  server_->addItem(QStringLiteral("Custom server"), static_cast<int>(ModelProvider::Custom));
  serverLabel->setBuddy(server_);
  serverRow->addWidget(server_);
  serverRow->addStretch(1);
  column->addLayout(serverRow);

  serviceURL_ = new NamedField(QStringLiteral("Service URL"), false, true, body);
  column->addWidget(serviceURL_);
  apiKeyColumn_ = new QWidget(body);
  auto* keyColumn = new QVBoxLayout(apiKeyColumn_);
  keyColumn->setContentsMargins(0, 0, 0, 0);
  keyColumn->setSpacing(8);
  auto* keyLabel = new QLabel(QStringLiteral("API key"), apiKeyColumn_);
  muted(keyLabel);
  apiKey_ = new QLineEdit(apiKeyColumn_);
  apiKey_->setEchoMode(QLineEdit::Password);
  apiKey_->setAccessibleName(QStringLiteral("API key"));
  // The same field as the URL and Model ones above and below it.
  apiKey_->setMinimumHeight(NamedField::lineMinimumHeight);
  keyLabel->setBuddy(apiKey_);
  keyColumn->addWidget(keyLabel);
  keyColumn->addWidget(apiKey_);
  column->addWidget(apiKeyColumn_);
  model_ = new NamedField(QStringLiteral("Model"), false, true, body);
  column->addWidget(model_);

  auto* workspaceRow = new QHBoxLayout;
  workspace_ = new QLabel(body);
  workspace_->setTextFormat(Qt::PlainText);
  workspace_->setWordWrap(true);
  workspace_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  workspace_->setMaximumHeight(2 * workspace_->fontMetrics().lineSpacing() + 2);
  workspace_->setContextMenuPolicy(Qt::CustomContextMenu);
  workspaceRow->addWidget(workspace_, 1);
  import_ = new QPushButton(QStringLiteral("Import folder"), body);
  import_->setToolTip(QStringLiteral("Create a local workspace from this folder."));
  workspaceRow->addWidget(import_);
  column->addLayout(workspaceRow);

  auto* connectRow = new QHBoxLayout;
  connect_ = new QPushButton(body);
  connect_->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border-radius: 6px; padding: 5px 12px; }"
                                         "QPushButton:disabled { background: %2; color: %3; }")
                              .arg(Palette::accent().name(), Palette::border().name(), Palette::muted().name()));
  connectRow->addWidget(connect_);
  status_ = new QLabel(body);
  status_->setTextFormat(Qt::PlainText);
  // A refusal says what was found and what to do after it: wrapped whole,
  // never cut at the window's edge, and copied whole from its menu.
  status_->setWordWrap(true);
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  status_->setMinimumWidth(120);
  status_->setContextMenuPolicy(Qt::ActionsContextMenu);
  auto* copyStatus = new QAction(QStringLiteral("Copy"), status_);
  status_->addAction(copyStatus);
  connect(copyStatus, &QAction::triggered, this, [this] { QGuiApplication::clipboard()->setText(statusWhole_); });
  // In the menu only while the label holds just the start.
  statusShowAll_ = new QAction(QStringLiteral("Show all"), status_);
  connect(statusShowAll_, &QAction::triggered, this,
          [this] { LongText::showWhole(this, QStringLiteral("Agent status"), statusWhole_); });
  muted(status_);
  connectRow->addWidget(status_, 1);
  column->addLayout(connectRow);

  worker_ = new QCheckBox(QStringLiteral("Run queued tasks locally"), body);
  column->addWidget(worker_);
  column->addStretch(1);

  connect(reload_, &QPushButton::clicked, this, [this] { spawn(reloadIgnoringErrors(QPointer<AppState>(&state_))); });
  connect(theme_, &QComboBox::activated, this, [this](int index) { state_.setForest(theme_->itemData(index).toBool()); });
  connect(motion_, &QCheckBox::clicked, this, [this](bool on) { state_.setMotion(on); });
  connect(server_, &QComboBox::activated, this, [this](int index) {
    state_.setModelProvider(static_cast<ModelProvider>(server_->itemData(index).toInt()));
  });
  connect(serviceURL_, &NamedField::valueChanged, this, [this](const QString& text) {
    AgentConfiguration config = state_.config();
    config.serviceURL = text;
    state_.setConfig(config);
  });
  connect(model_, &NamedField::valueChanged, this, [this](const QString& text) {
    AgentConfiguration config = state_.config();
    config.model = text;
    state_.setConfig(config);
  });
  connect(apiKey_, &QLineEdit::textEdited, this, [this](const QString& text) { state_.setApiKey(text); });
  connect(workspace_, &QLabel::customContextMenuRequested, this, [this](const QPoint& at) {
    QMenu menu(this);
    QAction* reveal = menu.addAction(QStringLiteral("Show workspace in file manager"));
    if (menu.exec(workspace_->mapToGlobal(at)) == reveal) revealWorkspace();
  });
  connect(import_, &QPushButton::clicked, this, &SettingsPage::importFolder);
  connect(connect_, &QPushButton::clicked, this, &SettingsPage::connectAgent);
  // The toggle never writes the field: setWorkerEnabled publishes it.
  connect(worker_, &QCheckBox::clicked, this, [this](bool on) {
    worker_->setChecked(state_.workerEnabled());
    state_.setWorkerEnabled(on);
  });
  return holder;
}

void SettingsPage::setTab(const QString& tab) {
  tab_ = tab == QStringLiteral("Skills") ? tab : QStringLiteral("General");
  const int index = tab_ == QStringLiteral("Skills") ? 1 : 0;
  if (tabs_->currentIndex() != index) tabs_->setCurrentIndex(index);
  // The Skills view is made afresh each time its tab is chosen; the library
  // (list, open skill, unsaved edits) belongs to the page.
  if (skillsView_) {
    content_->removeWidget(skillsView_);
    skillsView_->deleteLater();
    skillsView_ = nullptr;
  }
  // The hidden tab takes no room: the page scrolls over the shown one only.
  general_->setSizePolicy(QSizePolicy::Preferred, index == 1 ? QSizePolicy::Ignored : QSizePolicy::Preferred);
  if (index == 1) {
    skillsView_ = new SkillsSettings(skills_, this);
    content_->addWidget(skillsView_);
    content_->setCurrentWidget(skillsView_);
  } else {
    content_->setCurrentWidget(general_);
  }
}

const QString SettingsPage::pendingText =
    QStringLiteral("The agent still runs with the earlier settings. Apply changes to use them.");

QString SettingsPage::statusText(bool connected, const QString& status, bool folderImported, bool settingsPending) {
  // A refusal (a refused folder) stays in front; what is pending follows it.
  if (connected && settingsPending)
    return status.isEmpty() || status == QStringLiteral("Ready") ? pendingText : status + u' ' + pendingText;
  // A connection made with the defaults alone is not a set-up agent: without
  // an imported folder it has nothing of the owner's to work on.
  if (connected && status == QStringLiteral("Ready") && !folderImported)
    return QStringLiteral("Connected, but no project folder yet. Import a folder for the agent to work in.");
  return status;
}

SkillsSettings* SettingsPage::skillsView() const { return skillsView_.data(); }

bool SettingsPage::ownerIsCurrent() const { return owner_ == state_.sessionToken(); }

void SettingsPage::importFolder() {
  if (!ownerIsCurrent() || !import_->isEnabled()) return;
  state_.chooseWorkspace();
}

void SettingsPage::revealWorkspace() {
  if (!ownerIsCurrent()) return;
  state_.revealWorkspace();
}

void SettingsPage::connectAgent() {
  if (!ownerIsCurrent() || !connect_->isEnabled()) return;
  state_.markAgentSetUp();
  spawn(connectFor(QPointer<AppState>(&state_), owner_));
}

void SettingsPage::refresh() {
  email_->setText(LongText::labelText(state_.email()));
  theme_->setCurrentIndex(state_.forest() ? 1 : 0);
  if (motion_->isChecked() != state_.motion()) motion_->setChecked(state_.motion());
  server_->setCurrentIndex(state_.modelProvider() == ModelProvider::Custom ? 1 : 0);
  const bool custom = state_.modelProvider() == ModelProvider::Custom;
  serviceURL_->setVisible(custom);
  apiKeyColumn_->setVisible(custom);
  model_->setVisible(custom);
  serviceURL_->setValue(state_.config().serviceURL);
  model_->setValue(state_.config().model);
  if (apiKey_->text() != state_.apiKey()) apiKey_->setText(state_.apiKey());
  const QString& folder = state_.config().workspace;
  workspace_->setText(folder.isEmpty() ? QStringLiteral("Workspace") : state_.workspaceName());
  workspace_->setToolTip(folder);
  const bool working = state_.agentConnecting() || state_.agentBusy();
  // A focused button that is disabled hands its focus to the next control,
  // here the worker's switch, where a Space meant for the button would
  // switch the worker. The page holds it meanwhile, and gives it back to
  // the button once it is enabled again.
  for (QPushButton* button : {import_, connect_})
    if (working && button->hasFocus()) {
      focusReturn_ = button;
      setFocus(Qt::OtherFocusReason);
    }
  import_->setEnabled(!working);
  connect_->setEnabled(!working);
  if (!working && focusReturn_) {
    if (hasFocus()) focusReturn_->setFocus(Qt::OtherFocusReason);
    focusReturn_.clear();
  }
  // A run held for review keeps Retry at hand: it connects again and looks
  // at the run now, rather than at the next timed look; so does a claim the
  // service refused, which connects again and claims.
  const bool applies = state_.agentConnected() && !state_.agentHeldForReview() && !state_.agentQueueStopped();
  connect_->setText(applies ? QStringLiteral("Apply changes") : QStringLiteral("Retry"));
  const QString status =
      statusText(state_.agentConnected(), state_.agentStatus(), importedFolder(folder), state_.agentSettingsPending());
  // A status may quote the agent or the service at any length; what a
  // wrapped label lays out on every width asked about is its start.
  const bool cut = LongText::start(status, LongText::labelCharacters, LongText::labelLines).cut;
  status_->setText(LongText::labelText(status));
  status_->setAccessibleName(status);
  statusWhole_ = status;
  if (cut && !status_->actions().contains(statusShowAll_))
    status_->addAction(statusShowAll_);
  else if (!cut)
    status_->removeAction(statusShowAll_);
  if (worker_->isChecked() != state_.workerEnabled()) worker_->setChecked(state_.workerEnabled());
}

}  // namespace sylvarin
