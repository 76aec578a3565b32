#pragma once

#include "chat/file_picker.h"
#include "records/entity_files.h"

#include <QLabel>
#include <QList>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>

namespace sylvarin {

class SheetOverlay;

// The Files tab of the entity sheet over EntityFiles: "Upload files",
// "Retry upload", the error line, one row per file (its name opens the
// preview sheet; "Download" saves it after verification) and "Load more".
class EntityFilesPage : public QWidget {
  Q_OBJECT

 public:
  EntityFilesPage(std::shared_ptr<Cloud> cloud, QString entity, std::shared_ptr<FilePicker> picker,
                  QWidget* parent = nullptr);

  EntityFiles& model() { return *model_; }
  void choose();
  void download(const CloudRecord& record);
  // Shows the preview sheet of one file over the sheet holding this page.
  void preview(const CloudRecord& record);

  struct Row {
    QString id;
    QPushButton* name = nullptr;
    QLabel* size = nullptr;
    QPushButton* download = nullptr;
  };
  const QList<Row>& rows() const { return rows_; }
  QPushButton* uploadButton() const { return upload_; }
  QPushButton* retryButton() const { return retry_; }
  QPushButton* moreButton() const { return more_; }
  QLabel* errorLabel() const { return error_; }
  QWidget* previewSheet() const { return previewSheet_; }

  // The size as the file list shows it: decimal units, one decimal.
  static QString formattedSize(qint64 bytes);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void refresh();

  std::shared_ptr<Cloud> cloud_;
  std::shared_ptr<FilePicker> picker_;
  EntityFiles* model_;
  bool appeared_ = false;
  QPushButton* upload_;
  QPushButton* retry_;
  QLabel* error_;
  QVBoxLayout* list_;
  QList<Row> rows_;
  QPushButton* more_;
  QPointer<QWidget> previewSheet_;
  QPointer<SheetOverlay> previewOverlay_;
};

}  // namespace sylvarin
