// The one window of the host, labelled "main": a web view on the packaged
// interface with the bridge installed.
#pragma once

#include <QWebChannel>
#include <QWebEngineView>

#include "app/host_bridge.hpp"
#include "app/host_page.hpp"
#include "startup/context.hpp"

namespace ostrel::app {

class MainWindow : public QWebEngineView {
  Q_OBJECT
 public:
  // The profile must outlive the window.
  MainWindow(const startup::WindowConfig& config, QWebEngineProfile* profile,
             bridge::Dispatcher& dispatcher);

  void loadInitialPage();
  // Shows the window again and gives it the focus (a second start handed over).
  void bringToFront();
  void muteBridge() { bridge_->mute(); }
  void sendChannelMessage(qint64 channel, qint64 index, const QJsonValue& payload) {
    bridge_->sendChannelMessage(channel, index, payload);
  }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  // Tells the page whether the window is minimised (see main_window.cpp).
  void reportMinimized();

  startup::WindowConfig config_;
  HostPage* page_;
  QWebChannel* channel_;
  HostBridge* bridge_;
};

}  // namespace ostrel::app
