#include "file_picker.h"

#include <QFileDialog>
#include <QWindow>

#include <memory>

namespace kv::runner {

QString pictureNameFilter() {
  return QStringLiteral("Images (*.jpg *.jpeg *.png *.bmp *.webp *.gif *.tif *.tiff *.apng)");
}

PictureFilePicker::PictureFilePicker(QWindow* owner) : owner_(owner) {}

PictureFilePicker::~PictureFilePicker() {
  for (const QPointer<QFileDialog>& dialog : open_) {
    if (dialog.isNull()) continue;
    dialog->disconnect();
    delete dialog.data();
  }
}

void PictureFilePicker::pickImage(const QString& title, std::function<void(std::optional<QString>)> done) {
  open_.removeAll(QPointer<QFileDialog>());
  auto* dialog = new QFileDialog(nullptr, title);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setNameFilter(pictureNameFilter());
  dialog->setWindowModality(Qt::ApplicationModal);
  // The dialog is a widget window; tie it to the Quick window so it stays above it.
  dialog->winId();
  if (owner_ != nullptr && dialog->windowHandle() != nullptr) dialog->windowHandle()->setTransientParent(owner_);
  // finished() comes once per dialog, after the event loop has taken the user's choice.
  auto callback = std::make_shared<std::function<void(std::optional<QString>)>>(std::move(done));
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, callback](int result) {
    const QStringList files = dialog->selectedFiles();
    if (result == QDialog::Accepted && !files.isEmpty()) {
      (*callback)(files.front());
    } else {
      (*callback)(std::nullopt);
    }
  });
  open_.append(dialog);
  dialog->open();
}

}  // namespace kv::runner
