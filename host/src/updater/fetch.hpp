// The updater over the network: QNetworkAccessManager for the check and the
// download, then minisign verification and the platform's installer.
#pragma once

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QString>
#include <QUrl>
#include <memory>
#include <optional>

#include "updater/installer.hpp"
#include "updater/minisign.hpp"
#include "updater/updater.hpp"

namespace ostrel::updater {

struct UpdaterSettings {
  QString apiOrigin;         // every request and redirect stays on this origin
  QString endpointTemplate;  // a path on the API origin with the {{...}} placeholders
  QString publicKey;         // empty: updates are off
  QString currentVersion;
  qint64 maxDownloadBytes = 0;
  bool httpsOnly = false;  // the release profile
  int checkTimeoutMs = 30000;
  int downloadTimeoutMs = 60000;       // without any data arriving
  std::optional<QNetworkProxy> proxy;  // the web engine's own, in development builds
};

class NetworkUpdater final : public Updater {
 public:
  NetworkUpdater(UpdaterSettings settings, std::unique_ptr<Installer> installer);

  void check(const CheckOptions& options, CheckDone done) override;
  void download(const Update& update, EventSink onEvent, DownloadDone done) override;
  Result<bool> install(const Update& update, std::string_view package) override;
  void downloadAndInstall(const Update& update, EventSink onEvent, InstallDone done) override;

  // The program to start on restart once an update is installed.
  const std::optional<QString>& relaunchProgram() const { return relaunchProgram_; }

 private:
  struct Limits;
  using Finished = std::function<void(Result<QByteArray>, int status)>;
  void fetch(const QUrl& url, const Limits& limits, const EventSink& onEvent, Finished done);
  Result<QUrl> onApiOrigin(const QUrl& url) const;

  UpdaterSettings settings_;
  std::unique_ptr<Installer> installer_;
  std::optional<PublicKey> key_;
  std::optional<Version> current_;
  QNetworkAccessManager network_;
  bool downloading_ = false;
  std::optional<QString> relaunchProgram_;
};

}  // namespace ostrel::updater
