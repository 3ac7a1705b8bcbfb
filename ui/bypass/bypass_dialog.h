#pragma once
// The dialog in which the user types a new bypass rule. It answers the rule's canonical text, or
// none when the user cancels or dismisses it; an entry that cannot be added keeps it open with
// the reason under the field.

#include <QObject>
#include <QQuickItem>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace kv::ui {

using BypassDialogAnswer = std::function<void(std::optional<QString> canonical)>;

// Shows BypassIPDialog.qml as a dialog route of the place's navigator; `answer` runs once, after
// the dialog's route has gone (from the event loop with none when it cannot be shown).
void openBypassIPDialog(QQuickItem* place, const QStringList& existing, BypassDialogAnswer answer);

// What the dialog decides, apart from the field itself: its error, whether it was submitted and
// what it answers. The QML dialog holds one and reports its closing to it.
class BypassIPDialogState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The prefixes already on the page, as the page holds them.
  Q_PROPERTY(QStringList existing READ existing WRITE setExisting NOTIFY existingChanged)
  // The English reason the entry cannot be added; empty when there is none.
  Q_PROPERTY(QString error READ error NOTIFY errorChanged)
  Q_PROPERTY(bool submitted READ submitted NOTIFY submittedChanged)
  Q_PROPERTY(int maxLength READ maxLength CONSTANT)

 public:
  explicit BypassIPDialogState(QObject* parent = nullptr) : QObject(parent) {}
  // A dialog that goes without having closed answers none.
  ~BypassIPDialogState() override { closed(); }

  const QStringList& existing() const { return existing_; }
  void setExisting(const QStringList& existing);
  const QString& error() const { return error_; }
  bool submitted() const { return submitted_; }
  int maxLength() const;

  // Runs once, when the dialog has closed.
  void setOnClosed(BypassDialogAnswer fn) { onClosed_ = std::move(fn); }

  // The field's text changed.
  Q_INVOKABLE void clearError();
  // An insert button: the field's new text and caret as a map {text, caret}, or undefined when
  // the character does not fit.
  Q_INVOKABLE QVariant insert(const QString& text, int selectionStart, int selectionEnd, const QString& character);
  // The Add button or the keyboard's Done: true when the dialog is to close with the entry; false
  // when it shows an error or was submitted already.
  Q_INVOKABLE bool submit(const QString& text);
  // The dialog has closed: answers the submitted entry, or none.
  Q_INVOKABLE void closed();

 signals:
  void existingChanged();
  void errorChanged();
  void submittedChanged();

 private:
  void setError(const QString& error);

  QStringList existing_;
  QString error_;
  bool submitted_ = false;
  std::optional<QString> answer_;
  BypassDialogAnswer onClosed_;
};

}  // namespace kv::ui
