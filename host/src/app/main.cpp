// The desktop host: one window on the packaged interface.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QStandardPaths>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <iostream>
#include <optional>

#include "app/display.hpp"
#include "app/engine_flags.hpp"
#include "app/main_window.hpp"
#include "app/render_device.hpp"
#include "app/scheme_handler.hpp"
#ifdef Q_OS_UNIX
#include "app/termination.hpp"
#endif
#include "bridge/dispatcher.hpp"
#include "instance/single_instance.hpp"
#include "notify/notifier.hpp"
#include "ostrel_build_config.hpp"
#include "serving/site.hpp"
#include "startup/context.hpp"
#include "startup/stack_thread.hpp"
#include "updater/engine_proxy.hpp"
#include "updater/fetch.hpp"

namespace {

using namespace ostrel;

constexpr int kFailureStatus = 101;

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), text.size()); }

Result<QString> readResource(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return Error{"missing resource " + path.toStdString()};
  return QString::fromUtf8(file.readAll());
}

// qwebchannel.js and the bridge in one function: runs before any script of
// a page and leaves only the bridge object on the page's global object.
Result<QWebEngineScript> bridgeScript() {
  auto channelJs = readResource(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!channelJs) return Error{channelJs.error()};
  auto bridgeJs = readResource(QStringLiteral(":/ostrel/bridge.js"));
  if (!bridgeJs) return Error{bridgeJs.error()};
  QWebEngineScript script;
  script.setName(QStringLiteral("ostrel-bridge"));
  script.setSourceCode(QStringLiteral("(function () {\n'use strict';\n") + channelJs.value() +
                       QStringLiteral("\n") + bridgeJs.value() + QStringLiteral("\n})();"));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  return script;
}

// The web view draws through Qt Quick. Without a GPU its OpenGL path runs on
// Mesa's software rasteriser, which maps LLVM into the host and draws no faster
// than Qt's own raster engine, so then the software renderer is chosen and the
// X11 platform plugin loads no OpenGL at all. A renderer named in the
// environment is left to Qt. Answers whether the plugin's OpenGL was turned off,
// so the setting can be taken back once the application exists and does not
// reach the programs it starts.
bool chooseSceneRenderer() {
#ifdef Q_OS_LINUX
  if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") ||
      qEnvironmentVariableIsSet("QSG_RHI_BACKEND") || app::hasGpuRenderDevice()) {
    return false;
  }
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  if (qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) return false;
  qputenv("QT_XCB_GL_INTEGRATION", "none");
  return true;
#else
  return false;
#endif
}

// The host's own engine flags join those of the environment before the web
// engine starts (it reads them once, when the first profile is made).
void addHostEngineFlags() {
  constexpr const char* kFlags = "QTWEBENGINE_CHROMIUM_FLAGS";
  const bool sandboxOff = qEnvironmentVariableIntValue("QTWEBENGINE_DISABLE_SANDBOX") != 0;
  const auto flags = app::withHostEngineFlags(qgetenv(kFlags).toStdString(), sandboxOff);
  if (!flags.empty()) qputenv(kFlags, QByteArray::fromStdString(flags));
}

struct RunOutcome {
  int status = 0;
  bool restart = false;
  std::optional<QString> program;  // set when an installed update runs from elsewhere
};

updater::UpdaterSettings updaterSettings() {
  updater::UpdaterSettings settings;
  settings.apiOrigin = qs(build::kApiOrigin);
  settings.endpointTemplate = qs(build::kUpdateEndpoint);
  settings.publicKey = qs(build::kUpdaterPublicKey);
  settings.currentVersion = qs(build::kVersion);
  settings.maxDownloadBytes = build::kUpdaterMaxDownloadBytes;
  settings.httpsOnly = build::kProfile == "release";
  // A development build's updater goes where its pages go: through the proxy
  // the web engine is told to use (the tests' proxy in front of the service).
  if (!settings.httpsOnly) {
    const auto flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").toStdString();
    if (const auto proxy = updater::engineProxy(flags)) {
      settings.proxy = QNetworkProxy(QNetworkProxy::HttpProxy, qs(proxy->host),
                                     static_cast<quint16>(proxy->port));
    }
  }
  return settings;
}

Result<RunOutcome> run(QApplication& application, const startup::AppContext& context,
                       instance::SingleInstance& single) {
  const QString dataDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (dataDir.isEmpty() || !QDir().mkpath(dataDir)) {
    return Error{"no data directory for the profile"};
  }
  auto script = bridgeScript();
  if (!script) return Error{script.error()};

  const serving::PackagedSite site(*context.table, context.origins, context.nonce);

  // Named, so cookies and storage persist in the user's data directory.
  QWebEngineProfile profile(QStringLiteral("ostrel"));
  profile.setPersistentStoragePath(dataDir + QStringLiteral("/storage"));
  profile.setCachePath(dataDir + QStringLiteral("/cache"));
  profile.setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
  profile.installUrlSchemeHandler(app::kScheme, new app::SchemeHandler(site, &profile));
  profile.scripts()->insert(script.value());
  profile.settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
  profile.settings()->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, true);

  const auto notifier =
      notify::makePlatformNotifier(qs(context.identity.productName), qs(context.identity.appId));
  bridge::ResourceTable resources;
  app::MainWindow* window = nullptr;
  bool restart = false;
  updater::NetworkUpdater updater(
      updaterSettings(),
      updater::makePlatformInstaller(QCoreApplication::applicationFilePath().toStdString()));
  bridge::Dispatcher dispatcher(
      context.permissions, {*notifier, resources,
                            [&] {
                              // Nothing more reaches the page; the
                              // new process must not hand over to
                              // this one.
                              window->muteBridge();
                              window->hide();
                              single.stopAccepting();
                              restart = true;
                              QCoreApplication::exit(0);
                            },
                            &updater,
                            [&window](qint64 channel, qint64 index, const QJsonValue& payload) {
                              if (window) window->sendChannelMessage(channel, index, payload);
                            }});

  app::MainWindow mainWindow(context.window, &profile, dispatcher);
  window = &mainWindow;
  QObject::connect(&single, &instance::SingleInstance::secondStart, &mainWindow,
                   [&mainWindow] { mainWindow.bringToFront(); });
  // Once the application ends, a new start waits for it instead of handing over.
  QObject::connect(&application, &QCoreApplication::aboutToQuit, &single,
                   &instance::SingleInstance::stopAccepting);
#ifdef Q_OS_UNIX
  const app::QuitOnTermination quitOnTermination;
#endif
  mainWindow.show();
  mainWindow.loadInitialPage();
  const int status = application.exec();
  return RunOutcome{status, restart, updater.relaunchProgram()};
}

// What to start once the application is gone: after a restart request the
// same executable with the same arguments in the same directory.
struct Relaunch {
  QString program;
  QStringList arguments;
  QString workingDirectory;
};

int runApplication(int argc, char* argv[], std::optional<Relaunch>& relaunch) {
#ifdef Q_OS_UNIX
  if (const auto problem = app::displayProblem()) {
    std::cerr << "error while running Ostrel: " << *problem << '\n';
    return kFailureStatus;
  }
#endif
  app::registerScheme();
  addHostEngineFlags();
  const bool withoutPlatformGl = chooseSceneRenderer();
  QApplication application(argc, argv);
  if (withoutPlatformGl) qunsetenv("QT_XCB_GL_INTEGRATION");
  QCoreApplication::setApplicationName(QStringLiteral("ostrel"));
  QCoreApplication::setApplicationVersion(qs(build::kVersion));
  QGuiApplication::setDesktopFileName(qs(build::kAppId));
  const QStringList arguments = QCoreApplication::arguments();
  const QString workingDirectory = QDir::currentPath();

  // Before any profile exists: a second start only hands over.
  instance::SingleInstance single(instance::userInstanceDirectory(), qs(build::kAppId));
  const auto role = single.claim(arguments, workingDirectory);
  if (!role) {
    std::cerr << "error while running Ostrel: single instance: " << role.error() << '\n';
    return kFailureStatus;
  }
  if (role.value() == instance::SingleInstance::Role::HandedOver) return 0;

  std::optional<Result<startup::AppContext>> assembled;
  const auto thread = startup::runOnStackThread(startup::kContextStackBytes, [&assembled] {
    assembled.emplace(startup::assembleContext(packaged::webTable()));
  });
  if (!thread) {
    std::cerr << thread.error() << '\n';
    return kFailureStatus;
  }
  if (!assembled->ok()) {
    std::cerr << "failed to assemble the application context: " << assembled->error() << '\n';
    return kFailureStatus;
  }

  auto outcome = run(application, assembled->value(), single);
  if (!outcome) {
    std::cerr << "error while running Ostrel: " << outcome.error() << '\n';
    return kFailureStatus;
  }
  if (outcome.value().restart) {
    relaunch = Relaunch{outcome.value().program.value_or(QCoreApplication::applicationFilePath()),
                        arguments.mid(1), workingDirectory};
  }
  return outcome.value().status;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::optional<Relaunch> relaunch;
  const int status = runApplication(argc, argv, relaunch);
  // The web engine shuts down with the application object, so by now the
  // profile's storage is closed and the new process finds it free.
  if (relaunch && !QProcess::startDetached(relaunch->program, relaunch->arguments,
                                           relaunch->workingDirectory)) {
    std::cerr << "error while running Ostrel: cannot start the executable again\n";
    return kFailureStatus;
  }
  return status;
}
