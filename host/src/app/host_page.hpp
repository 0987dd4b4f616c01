// The web page of the main window. It only ever shows the packaged pages:
// the microphone and screen capture are granted to them alone (see
// page_features.hpp), and other addresses (links the user follows, pages
// opened in a new window) go to the system browser.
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
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;

 private:
  void onFeaturePermissionRequested(const QUrl& origin, Feature feature);
};

bool isPackagedUrl(const QUrl& url);

}  // namespace ostrel::app
