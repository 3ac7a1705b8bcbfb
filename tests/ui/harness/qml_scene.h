#pragma once
// A window that shows one piece of QML written in the test, with the app's QML module, its
// Material style and the interface language the test picks.

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <memory>

namespace kv::ui::testing {

class QmlScene {
 public:
  // `qml` is a whole document whose root is an Item; it is shown at `size`.
  explicit QmlScene(const QByteArray& qml, QSize size = QSize(800, 600)) {
    static const bool styled = [] {
      QQuickStyle::setStyle(QStringLiteral("Material"));
      return true;
    }();
    (void)styled;
    engine_.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine_);
    component.setData(qml, QUrl(QStringLiteral("qrc:/kestrova-test/Scene.qml")));
    QObject* object = component.create();
    if (object == nullptr) {
      ADD_FAILURE() << component.errorString().toStdString();
      return;
    }
    root_.reset(qobject_cast<QQuickItem*>(object));
    if (!root_) {
      ADD_FAILURE() << "the scene's root is no Item";
      delete object;
      return;
    }
    window_.resize(size);
    root_->setParentItem(window_.contentItem());
    root_->setSize(size);
    // The root follows the window, so that a test can lay the scene out at another size.
    QObject::connect(&window_, &QWindow::widthChanged, root_.get(), [this](int width) { root_->setWidth(width); });
    QObject::connect(&window_, &QWindow::heightChanged, root_.get(), [this](int height) { root_->setHeight(height); });
    window_.show();
  }

  ~QmlScene() {
    root_.reset();
    window_.close();
  }

  bool ok() const { return root_ != nullptr; }
  QQuickWindow& window() { return window_; }
  QQuickItem* root() const { return root_.get(); }
  QQmlEngine& engine() { return engine_; }

  // Runs a JavaScript expression in the scene's root context (ids of the root document visible).
  QVariant eval(const QString& expression) {
    QQmlExpression expr(engine_.contextForObject(root_.get()), root_.get(), expression);
    const QVariant value = expr.evaluate();
    if (expr.hasError()) ADD_FAILURE() << expr.error().toString().toStdString();
    return value;
  }

  void resize(QSize size) { window_.resize(size); }

  // The interface language every AppCopy binding follows ("en", "zh-CN", "fr").
  void setLanguage(const QString& tag) { eval(QStringLiteral("AppCopy.languageTag = \"%1\"").arg(tag)); }

 private:
  QQmlEngine engine_;
  QQuickWindow window_;
  std::unique_ptr<QQuickItem> root_;
};

}  // namespace kv::ui::testing
