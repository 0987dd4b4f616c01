// The web page of the main window: media permissions for the packaged
// pages, and addresses opened in a new window go to the system browser.
#pragma once

#include <QWebEnginePage>

namespace ostrel::app {

class HostPage : public QWebEnginePage {
  Q_OBJECT
 public:
  HostPage(QWebEngineProfile* profile, QObject* parent);

  // True while the main frame shows a packaged page.
  bool showsPackagedPage() const;

 protected:
  QWebEnginePage* createWindow(WebWindowType type) override;

 private:
  void onFeaturePermissionRequested(const QUrl& origin, Feature feature);
};

bool isPackagedUrl(const QUrl& url);

}  // namespace ostrel::app
