/*
 * Keeps the main window's page on the packaged host. Main-frame navigation anywhere else is
 * refused, and web links the user clicks open in the system browser. Each new-window request gets
 * a throwaway page that passes its main-frame address on the same way. Feature requests are turned
 * into PageFeature values and origin texts, and the plain rule in page_features decides grant or
 * denial.
 */
#include "app/host_page.hpp"

#include <QDesktopServices>

#include "app/page_features.hpp"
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
  // Every navigation is refused, so this page never loads anything. A main-frame request hands an
  // http or https address to the system browser and schedules the page's deletion; subframe
  // requests leave it in place.
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
    if (isMainFrame) {
      if (isWebAddress(url)) QDesktopServices::openUrl(url);
      deleteLater();
    }
    return false;
  }
};

// Any feature not listed maps to Other, which is never granted.
PageFeature pageFeature(QWebEnginePage::Feature feature) {
  switch (feature) {
    case QWebEnginePage::MediaAudioCapture:
      return PageFeature::Microphone;
    case QWebEnginePage::MediaVideoCapture:
      return PageFeature::Camera;
    case QWebEnginePage::MediaAudioVideoCapture:
      return PageFeature::MicrophoneAndCamera;
    case QWebEnginePage::DesktopVideoCapture:
      return PageFeature::Screen;
    case QWebEnginePage::DesktopAudioVideoCapture:
      return PageFeature::ScreenWithAudio;
    case QWebEnginePage::Notifications:
      return PageFeature::Notifications;
    case QWebEnginePage::Geolocation:
      return PageFeature::Geolocation;
    case QWebEnginePage::MouseLock:
      return PageFeature::PointerLock;
  }
  return PageFeature::Other;
}

// "scheme://host", with ":port" when the address names one; anything that
// is not a plain origin (user name, path) yields a text no origin matches.
std::string originOf(const QUrl& url) {
  if (!url.isValid() || !url.userInfo().isEmpty()) return {};
  QString origin = url.scheme() + QStringLiteral("://") + url.host(QUrl::FullyEncoded);
  if (url.port() != -1) origin += QLatin1Char(':') + QString::number(url.port());
  return origin.toStdString();
}

}  // namespace

// Only the scheme and host are compared, so any path on the packaged host counts.
bool isPackagedUrl(const QUrl& url) {
  return url.scheme() == QLatin1String(kScheme) && url.host() == QLatin1String(kHost);
}

HostPage::HostPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
  connect(this, &QWebEnginePage::featurePermissionRequested, this,
          &HostPage::onFeaturePermissionRequested);
}

bool HostPage::showsPackagedPage() const { return isPackagedUrl(url()); }

// The throwaway page is parented to this page, so it is also released with it if it never
// navigates.
QWebEnginePage* HostPage::createWindow(WebWindowType) {
  return new ExternalOpener(profile(), this);
}

bool HostPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
  // Subframes may navigate anywhere; only the main frame is held to the packaged host.
  if (!isMainFrame || isPackagedUrl(url)) return true;
  // Web addresses reached other than by a clicked link are refused without opening the browser.
  if (type == NavigationTypeLinkClicked && isWebAddress(url)) QDesktopServices::openUrl(url);
  return false;
}

void HostPage::onFeaturePermissionRequested(const QUrl& origin, Feature feature) {
  // The decision is recorded as if the user had made it.
  const bool grant = grantsPageFeature(originOf(origin), pageFeature(feature));
  setFeaturePermission(origin, feature, grant ? PermissionGrantedByUser : PermissionDeniedByUser);
}

}  // namespace ostrel::app
