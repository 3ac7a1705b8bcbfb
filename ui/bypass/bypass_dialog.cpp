#include "bypass/bypass_dialog.h"

#include "bypass/bypass_input.h"
#include "shell/navigator.h"

#include <QCoreApplication>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>

namespace kv::ui {

void BypassIPDialogState::setExisting(const QStringList& existing) {
  if (existing_ == existing) return;
  existing_ = existing;
  emit existingChanged();
}

int BypassIPDialogState::maxLength() const { return kBypassInputMaxLength; }

void BypassIPDialogState::setError(const QString& error) {
  if (error_ == error) return;
  error_ = error;
  emit errorChanged();
}

void BypassIPDialogState::clearError() { setError({}); }

QVariant BypassIPDialogState::insert(const QString& text, int selectionStart, int selectionEnd,
                                     const QString& character) {
  const std::optional<BypassFieldEdit> edit = insertIntoBypassField(text, selectionStart, selectionEnd, character);
  if (!edit) return {};
  clearError();
  return QVariantMap{{QStringLiteral("text"), edit->text}, {QStringLiteral("caret"), edit->caret}};
}

bool BypassIPDialogState::submit(const QString& text) {
  if (submitted_) return false;
  const QString entry = text.trimmed();
  if (const std::optional<QString> error = bypassInputError(entry, existing_)) {
    setError(*error);
    return false;
  }
  submitted_ = true;
  answer_ = BypassIPInput::parse(entry)->canonical();
  emit submittedChanged();
  return true;
}

void BypassIPDialogState::closed() {
  if (BypassDialogAnswer fn = std::exchange(onClosed_, nullptr)) fn(answer_);
}

void openBypassIPDialog(QQuickItem* place, const QStringList& existing, BypassDialogAnswer answer) {
  const auto unshown = [&answer] {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [answer = std::move(answer)] { answer(std::nullopt); }, Qt::QueuedConnection);
  };
  Navigator* navigator = place != nullptr ? Navigator::of(place) : nullptr;
  QQuickItem* host = navigator != nullptr ? navigator->host() : nullptr;
  QQmlEngine* engine = host != nullptr ? qmlEngine(host) : nullptr;
  if (engine == nullptr) return unshown();

  QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/qt/qml/Kestrova/BypassIPDialog.qml")));
  QObject* dialog = component.createWithInitialProperties(
      {{QStringLiteral("existing"), existing}, {QStringLiteral("parent"), QVariant::fromValue(host)}},
      qmlContext(host));
  auto* content = dialog != nullptr ? dialog->property("contentItem").value<QQuickItem*>() : nullptr;
  auto* state = dialog != nullptr ? dialog->property("dialogState").value<BypassIPDialogState*>() : nullptr;
  if (content == nullptr || state == nullptr) {
    if (component.isError()) qWarning("bypass dialog: %s", qPrintable(component.errorString()));
    delete dialog;
    return unshown();
  }
  QQmlEngine::setObjectOwnership(dialog, QQmlEngine::CppOwnership);
  dialog->setParent(host);  // goes with the navigator's screen
  navigator->pushDialog(content);
  state->setOnClosed([navigator = QPointer<Navigator>(navigator), content = QPointer<QQuickItem>(content),
                      dialog = QPointer<QObject>(dialog), answer = std::move(answer)](std::optional<QString> canonical) {
    // The page is current again before it hears the answer.
    if (navigator && content) navigator->removeRoute(content);
    if (dialog) dialog->deleteLater();
    answer(std::move(canonical));
  });
  QMetaObject::invokeMethod(dialog, "open");
}

}  // namespace kv::ui
