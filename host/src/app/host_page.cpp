#include "app/host_page.hpp"

#include <QDesktopServices>

#include "app/scheme_handler.hpp"

namespace ostrel::app {
namespace {

bool isWebAddress(const QUrl& url) {
  return url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http");
}

// Receives the address of a page that asked for a new window, hands it to
// the system browser and goes away; the host has one window only.
class ExternalOpener : public QWebEnginePage {
 public:
  ExternalOpener(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
    if (isMainFrame) {
      if (isWebAddress(url)) QDesktopServices::openUrl(url);
      deleteLater();
    }
    return false;
  }
};

}  // namespace

bool isPackagedUrl(const QUrl& url) {
  return url.scheme() == QLatin1String(kScheme) && url.host() == QLatin1String(kHost);
}

HostPage::HostPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
  connect(this, &QWebEnginePage::featurePermissionRequested, this,
          &HostPage::onFeaturePermissionRequested);
}

bool HostPage::showsPackagedPage() const { return isPackagedUrl(url()); }

QWebEnginePage* HostPage::createWindow(WebWindowType) {
  return new ExternalOpener(profile(), this);
}

bool HostPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
  if (!isMainFrame || isPackagedUrl(url)) return true;
  if (type == NavigationTypeLinkClicked && isWebAddress(url)) QDesktopServices::openUrl(url);
  return false;
}

void HostPage::onFeaturePermissionRequested(const QUrl& origin, Feature feature) {
  const bool media = feature == MediaAudioCapture || feature == MediaVideoCapture ||
                     feature == MediaAudioVideoCapture || feature == DesktopVideoCapture ||
                     feature == DesktopAudioVideoCapture;
  const bool grant = media && isPackagedUrl(origin);
  setFeaturePermission(origin, feature, grant ? PermissionGrantedByUser : PermissionDeniedByUser);
}

}  // namespace ostrel::app
