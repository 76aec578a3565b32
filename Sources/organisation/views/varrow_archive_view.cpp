/*
 * Lists deleted varrows and restores them one at a time, each under an editable name and parent.
 * The first show starts load(), which fills rows_; rebuildRows() turns these into widgets, and
 * edits go into two maps keyed by id, so they outlive the widgets. load() and restore() share
 * busy_, so one runs at a time, and both check after each wait that the view still exists before
 * touching it. Results are kept only while the sheet is shown and its session is current.
 */
#include "organisation/views/varrow_archive_view.h"

#include "cloud/query_path.h"
#include "cloud/service_rows.h"
#include "cloud/sylvarin_error.h"
#include "organisation/views/sheet_support.h"
#include "platform/spawn.h"
#include "ui/long_text.h"
#include "ui/named_field.h"
#include "ui/type_scale.h"
#include "ui/view_leaving.h"

#include <QHideEvent>
#include <QJsonArray>
#include <QScrollArea>
#include <QShowEvent>

namespace sylvarin {

VarrowArchiveView::VarrowArchiveView(AppState& state, QWidget* parent)
    : QWidget(parent), state_(state), cloud_(OrganisationSheet::clientOf(state)) {
  setFixedSize(680, 560);
  setFont(TypeScale::native(14, QFont::Normal));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(20);
  QLabel* title = nullptr;
  QPushButton* close = nullptr;
  layout->addWidget(OrganisationSheet::header(title, close, QStringLiteral("Deleted varrows")));
  connect(close, &QPushButton::clicked, this, [this] { OrganisationSheet::dismiss(this); });
  progress_ = new QProgressBar;
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->hide();
  layout->addWidget(progress_);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* list = new QWidget;
  rowLayout_ = new QVBoxLayout(list);
  rowLayout_->setContentsMargins(0, 0, 12, 0);
  rowLayout_->setSpacing(8);
  // This stretch stays the last item of the layout: it holds the rows at the top, and
  // rebuildRows() inserts in front of it.
  rowLayout_->addStretch(1);
  scroll->setWidget(list);
  layout->addWidget(scroll, 1);
  errorLine_ = OrganisationSheet::errorLine();
  layout->addWidget(errorLine_);
  reload_ = new QPushButton(QStringLiteral("Reload"));
  layout->addWidget(reload_, 0, Qt::AlignLeft);
  connect(reload_, &QPushButton::clicked, this, [this] { spawn(load()); });
  // The parent choices and their labels come from the workspace, so a new one makes the present
  // rows stale.
  connect(&state_, &AppState::settled, this, [this](const QSet<AppState::Field>& fields) {
    if (fields.contains(AppState::Field::Workspace)) rebuildRows();
  });
  rebuildRows();
}

VarrowArchiveView::~VarrowArchiveView() { active_ = false; }

void VarrowArchiveView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A widget can be shown more than once, for example after its window was minimised; only the
  // first time loads.
  if (appeared_) return;
  appeared_ = true;
  spawn(load());
}

void VarrowArchiveView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Nothing sets active_ to true again, so once the view has left, a reply still on its way is
  // dropped.
  if (viewLeaves(*this, *event)) active_ = false;
}

bool VarrowArchiveView::isCurrent() const { return OrganisationSheet::isCurrent(active_, state_, *cloud_); }

QString VarrowArchiveView::nameOf(const CloudRecord& row) const {
  const auto typed = names_.constFind(row.id());
  return typed != names_.constEnd() ? *typed : row.name();
}

QString VarrowArchiveView::parentOf(const CloudRecord& row) const {
  // A choice made in this sheet wins over the stored parent, and a row with neither falls under
  // the root.
  const auto chosen = parents_.constFind(row.id());
  if (chosen != parents_.constEnd()) return *chosen;
  const QString stored = row[QStringLiteral("parent_id")];
  return stored.isEmpty() ? WorkspaceSnapshot::rootId : stored;
}

void VarrowArchiveView::setName(const QString& id, const QString& name) { names_.insert(id, name); }
void VarrowArchiveView::setParent(const QString& id, const QString& parent) { parents_.insert(id, parent); }

QCoro::Task<> VarrowArchiveView::load() {
  QPointer<VarrowArchiveView> self(this);
  // Nothing suspends between this test and setting busy_, so a second click cannot slip in
  // between.
  if (!isCurrent() || busy_) co_return;
  busy_ = true;
  refresh();
  std::optional<QJsonObject> reply;
  std::exception_ptr failure;
  try {
    // The coroutine holds its own reference, so the client outlives the request even if the view
    // is destroyed meanwhile.
    const std::shared_ptr<Cloud> cloud = cloud_;
    const QString path = queryPath(QStringLiteral("/api/vezivud"), {{QStringLiteral("deleted"), QStringLiteral("1")}});
    reply = co_await cloud->json(path);
  } catch (...) {
    failure = std::current_exception();
  }
  // The view may have been deleted during the wait; no member may be read before this test.
  if (!self) co_return;
  if (isCurrent()) {
    if (failure) {
      error_ = AppState::describe(failure);
    } else if (const std::optional<ServiceRows> list =
                   serviceRows(reply->value(QStringLiteral("vezivud")), RowId::present)) {
      rows_ = list->rows;
      error_.clear();
    }
  }
  // Cleared even when the result was dropped, or the buttons would stay disabled.
  busy_ = false;
  rebuildRows();
}

// The id is taken by value because a rebuild can delete the button whose click passed it while
// this coroutine still waits.
QCoro::Task<> VarrowArchiveView::restore(QString id) {
  QPointer<VarrowArchiveView> self(this);
  if (!isCurrent() || busy_) co_return;
  const auto found = std::find_if(rows_.begin(), rows_.end(), [&id](const CloudRecord& r) { return r.id() == id; });
  if (found == rows_.end()) co_return;
  const CloudRecord row = *found;
  busy_ = true;
  refresh();
  std::exception_ptr failure;
  try {
    // The id comes from the service: one path segment, whatever it holds.
    const std::optional<QString> segment = pathSegment(id);
    if (!segment) throw SylvarinError::message(QStringLiteral("Invalid varrow."));
    QString parent = parentOf(row);
    // parentOf() already replaces an empty stored parent; this covers an empty one set through
    // setParent().
    if (parent.isEmpty()) parent = WorkspaceSnapshot::rootId;
    const QJsonObject body{{QStringLiteral("name"), OrganisationSheet::trimmed(nameOf(row))},
                           {QStringLiteral("token"), row[QStringLiteral("token")]},
                           {QStringLiteral("parent_id"), parent}};
    const std::shared_ptr<Cloud> cloud = cloud_;
    const QString path = QStringLiteral("/api/vezivud/") + *segment + QStringLiteral("/restore");
    const QString method = QStringLiteral("POST");
    co_await cloud->json(path, method, body);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (!failure) {
    // The varrow is restored, but the sheet or session is no longer current, so the workspace is
    // not read again on its behalf.
    if (!isCurrent()) {
      busy_ = false;
      refresh();
      co_return;
    }
    try {
      co_await state_.reload();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self) co_return;
  }
  if (isCurrent()) {
    if (failure) {
      error_ = AppState::describe(failure);
    } else {
      // The row leaves the list only after both the request and the reload succeeded. It is looked
      // up by id again, since positions found before the waits may no longer hold.
      rows_.removeIf([&id](const CloudRecord& r) { return r.id() == id; });
      error_.clear();
    }
  }
  busy_ = false;
  rebuildRows();
}

void VarrowArchiveView::rebuildRows() {
  // Deletion is deferred because a rebuild can run inside the click of a button in one of these
  // boxes, as when restore() fails before its first wait. Hiding takes the old rows off the screen
  // at once.
  for (const RowWidgets& row : rowWidgets_) {
    QWidget* box = row.restore->parentWidget();
    box->hide();
    box->deleteLater();
  }
  rowWidgets_.clear();
  const std::optional<WorkspaceSnapshot>& workspace = state_.workspace();
  for (const CloudRecord& record : rows_) {
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 8, 0, 8);
    column->setSpacing(8);
    RowWidgets row;
    row.id = record.id();
    auto* nameLabel = new QLabel(QStringLiteral("Name"));
    row.name = new QLineEdit;
    holdWholeText(row.name);
    row.name->setText(nameOf(record));
    auto* parentLabel = new QLabel(QStringLiteral("Parent varrow"));
    row.parent = new QComboBox;
    // A combo box measures every item whole: names give their start.
    row.parent->addItem(workspace ? LongText::labelText(workspace->businessName) : QStringLiteral("Sylvarin"),
                        WorkspaceSnapshot::rootId);
    if (workspace)
      for (const CloudRecord& varrow : workspace->vezivud)
        row.parent->addItem(LongText::labelText(workspace->varrowPath(varrow.id())), varrow.id());
    // A parent that is no option (itself deleted) shows no selection and is
    // sent as it is unless another is chosen.
    row.parent->setCurrentIndex(row.parent->findData(parentOf(record)));
    row.restore = new QPushButton(QStringLiteral("Restore"));
    column->addWidget(nameLabel);
    column->addWidget(row.name);
    column->addWidget(parentLabel);
    column->addWidget(row.parent);
    column->addWidget(row.restore, 0, Qt::AlignLeft);
    const QString id = record.id();
    // textEdited and activated report only what the user does, so filling the widgets above
    // records no edit. A parent that is not offered therefore stays as stored until another is
    // picked.
    connect(row.name, &QLineEdit::textEdited, this, [this, id](const QString& text) { setName(id, text); });
    connect(row.parent, &QComboBox::activated, this, [this, id, combo = row.parent](int index) {
      setParent(id, combo->itemData(index).toString());
    });
    connect(row.restore, &QPushButton::clicked, this, [this, id] { spawn(restore(id)); });
    // Inserts before the stretch: with two boxes and the stretch the count is 3, so the new box
    // goes in at index 2.
    rowLayout_->insertWidget(rowLayout_->count() - 1, box);
    rowWidgets_.append(row);
  }
  refresh();
}

// Changes only the state of existing widgets, so focus and cursor in a row survive it.
// rebuildRows() replaces the rows and must end here, because new Restore buttons start out enabled
// even while busy_ is set.
void VarrowArchiveView::refresh() {
  progress_->setVisible(busy_);
  for (const RowWidgets& row : rowWidgets_) row.restore->setEnabled(!busy_);
  reload_->setEnabled(!busy_);
  OrganisationSheet::showError(errorLine_, error_);
}

}  // namespace sylvarin
