#include "app/main_window.hpp"

#include <QEvent>
#include <QWebEngineScript>
#include <QWebEngineSettings>

#include "app/scheme_handler.hpp"
#include "app/window_front.hpp"

namespace ostrel::app {
namespace {

// The engine keeps a minimised window's page "visible" (it follows only the
// widget being shown or hidden), while the interface decides on system
// notifications by the page's visibility. So the window's state is laid over
// the document's own: minimised reads as hidden, with the usual
// "visibilitychange" event; otherwise the engine's own answer stands.
constexpr char kReportMinimized[] = R"js((function (minimized) {
  const d = document;
  const key = Symbol.for('ostrel.windowMinimized');
  if (!d[key]) {
    let value = false;
    const proto = Document.prototype;
    const state = Object.getOwnPropertyDescriptor(proto, 'visibilityState').get;
    const hidden = Object.getOwnPropertyDescriptor(proto, 'hidden').get;
    Object.defineProperty(d, 'visibilityState', { configurable: true, get: () => (value ? 'hidden' : state.call(d)) });
    Object.defineProperty(d, 'hidden', { configurable: true, get: () => value || hidden.call(d) });
    Object.defineProperty(d, key, {
      value: (next) => {
        const before = d.visibilityState;
        value = next;
        if (d.visibilityState !== before) d.dispatchEvent(new Event('visibilitychange'));
      },
    });
  }
  d[key](minimized);
})(%1);)js";

}  // namespace

MainWindow::MainWindow(const startup::WindowConfig& config, QWebEngineProfile* profile,
                       bridge::Dispatcher& dispatcher)
    : config_(config),
      page_(new HostPage(profile, this)),
      channel_(new QWebChannel(this)),
      bridge_(new HostBridge(
          dispatcher, QString::fromStdString(config.label),
          [this] { return page_->showsPackagedPage(); }, this)) {
  setObjectName(QString::fromStdString(config.label));
  setWindowTitle(QString::fromStdString(config.title));
  resize(config.width, config.height);
  setMinimumSize(config.minWidth, config.minHeight);

  channel_->registerObject(QStringLiteral("host"), bridge_);
  page_->setWebChannel(channel_, QWebEngineScript::MainWorld);
  setPage(page_);
  // The page's own <title> must not replace the product name.
  connect(page_, &QWebEnginePage::titleChanged, this,
          [this] { setWindowTitle(QString::fromStdString(config_.title)); });
  // A page loaded while the window is minimised starts out hidden too.
  connect(page_, &QWebEnginePage::loadFinished, this, [this] {
    if (isMinimized()) reportMinimized();
  });
}

void MainWindow::loadInitialPage() {
  QUrl url;
  url.setScheme(kScheme);
  url.setHost(kHost);
  url.setPath("/" + QString::fromStdString(config_.initialPage));
  page_->load(url);
}

void MainWindow::bringToFront() { app::bringToFront(*this); }

void MainWindow::changeEvent(QEvent* event) {
  QWebEngineView::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange) reportMinimized();
}

void MainWindow::reportMinimized() {
  page_->runJavaScript(QString::fromLatin1(kReportMinimized)
                           .arg(isMinimized() ? QStringLiteral("true") : QStringLiteral("false")),
                       QWebEngineScript::MainWorld);
}

}  // namespace ostrel::app
