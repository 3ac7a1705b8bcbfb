#pragma once
// The picture picker the UI uses for support screenshots: the system's open-file dialog, one
// existing file of the picture types the support service takes.

#include "channel/runner_services.h"

#include <QPointer>
#include <QStringList>

class QFileDialog;
class QWindow;

namespace kv::runner {

// The dialog's one file type group.
QString pictureNameFilter();

class PictureFilePicker final : public kv::ui::FilePicker {
 public:
  // Dialogs stay on top of `owner` (the main window), which must outlive the picker.
  explicit PictureFilePicker(QWindow* owner);
  // Closes dialogs still open without answering them: their callers are gone.
  ~PictureFilePicker() override;

  void pickImage(const QString& title, std::function<void(std::optional<QString>)> done) override;

 private:
  QWindow* owner_;
  QList<QPointer<QFileDialog>> open_;
};

}  // namespace kv::runner
