#include "app/main_window.hpp"

#include <QWebEngineScript>
#include <QWebEngineSettings>

#include "app/scheme_handler.hpp"
#include "app/window_front.hpp"

namespace ostrel::app {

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
}

void MainWindow::loadInitialPage() {
  QUrl url;
  url.setScheme(kScheme);
  url.setHost(kHost);
  url.setPath("/" + QString::fromStdString(config_.initialPage));
  page_->load(url);
}

void MainWindow::bringToFront() { app::bringToFront(*this); }

}  // namespace ostrel::app
