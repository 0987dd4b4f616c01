/*
 * Implements the updater over HTTP. check asks the release endpoint on the API origin for a newer
 * release, and download fetches the package. install verifies the minisign signature before
 * handing the package to the installer, and downloadAndInstall chains download and install. Every
 * request goes through fetch, which enforces a byte limit and a transfer timeout, keeps the URL
 * and each redirect on the API origin, and reports the body and HTTP status once. Without a parsed
 * key every step refuses or finds nothing.
 */
#include "updater/fetch.hpp"

#include <QNetworkReply>
#include <QNetworkRequest>

namespace ostrel::updater {
namespace {

// A release answer over 1048576 bytes is refused; downloads use maxDownloadBytes instead.
constexpr qint64 kMaxAnswerBytes = 1024 * 1024;

int defaultPort(const QUrl& url) {
  return url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
}

}  // namespace

// fetch copies these into its callbacks, because the callers' Limits are locals that end before
// the reply arrives.
struct NetworkUpdater::Limits {
  qint64 maxBytes = 0;
  int timeoutMs = 0;
  std::map<std::string, std::string> headers;
};

NetworkUpdater::NetworkUpdater(UpdaterSettings settings, std::unique_ptr<Installer> installer)
    : settings_(std::move(settings)), installer_(std::move(installer)) {
  if (!settings_.publicKey.isEmpty()) {
    // A key that fails to parse leaves key_ empty, which turns updates off just as an empty key
    // does.
    if (auto key = parsePublicKey(settings_.publicKey.toStdString())) key_ = key.value();
  }
  if (auto version = parseVersion(settings_.currentVersion.toStdString())) {
    current_ = std::move(*version);
  }
  // Every redirect is looked at before it is followed (onApiOrigin).
  network_.setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
  if (settings_.proxy) network_.setProxy(*settings_.proxy);
}

// Accepts a valid URL with a host, https when httpsOnly is set, and the API origin's scheme, host
// (ignoring case) and effective port; the path may be anything.
Result<QUrl> NetworkUpdater::onApiOrigin(const QUrl& url) const {
  const QUrl origin(settings_.apiOrigin);
  const auto text = url.toString().toStdString();
  if (!url.isValid() || url.host().isEmpty()) return Error{"invalid update address " + text};
  if (settings_.httpsOnly && url.scheme() != QLatin1String("https")) {
    return Error{"update address " + text + " is not https"};
  }
  if (url.scheme() != origin.scheme() || url.host().compare(origin.host(), Qt::CaseInsensitive) ||
      defaultPort(url) != defaultPort(origin)) {
    return Error{"update address " + text + " is not on the API origin"};
  }
  return url;
}

void NetworkUpdater::check(const CheckOptions& options, CheckDone done) {
  // Updates are off without a key, and a system installation is updated by
  // the system's package manager: both simply find nothing.
  if (!key_ || !current_ || !installer_->canInstall()) {
    done(std::optional<Update>{});
    return;
  }
  // The template is filled with the build's target, architecture and current version, appended to
  // the API origin and then checked like any other address.
  const auto path = expandEndpoint(settings_.endpointTemplate.toStdString(), buildTarget(),
                                   buildArch(), settings_.currentVersion.toStdString());
  auto url = onApiOrigin(QUrl(settings_.apiOrigin + QString::fromStdString(path)));
  if (!url) {
    done(Error{url.error()});
    return;
  }
  // An explicit target replaces the platform keys, so readReleaseAnswer gets only that one key.
  const auto keys = options.target ? std::vector<std::string>{*options.target}
                                   : platformKeys(buildTarget(), buildArch(), installer_->kind());
  const Limits limits{kMaxAnswerBytes, options.timeoutMs.value_or(settings_.checkTimeoutMs),
                      options.headers};
  fetch(url.value(), limits, {},
        [this, keys, done = std::move(done)](Result<QByteArray> body, int status) {
          if (!body) {
            done(Error{body.error()});
            return;
          }
          // The status is not checked here; it goes to readReleaseAnswer together with the body.
          auto answer = readReleaseAnswer(status, body.value().toStdString(), *current_, keys);
          if (!answer) {
            done(Error{answer.error()});
            return;
          }
          if (!answer.value()) {
            done(std::optional<Update>{});
            return;
          }
          // The package address must also be on the API origin, so the check fails rather than
          // offering an update that download would refuse.
          if (auto package = onApiOrigin(QUrl(QString::fromStdString(answer.value()->url)));
              !package) {
            done(Error{package.error()});
            return;
          }
          done(std::optional<Update>{
              Update{settings_.currentVersion.toStdString(), std::move(*answer.value())}});
        });
}

void NetworkUpdater::download(const Update& update, EventSink onEvent, DownloadDone done) {
  if (!key_) {
    done(Error{"updates are off in this build"});
    return;
  }
  // One download at a time: a package can be hundreds of megabytes.
  if (downloading_) {
    done(Error{"an update is already being downloaded"});
    return;
  }
  auto url = onApiOrigin(QUrl(QString::fromStdString(update.release.url)));
  if (!url) {
    done(Error{url.error()});
    return;
  }
  // Set only after every early return and cleared first in the callback whatever the outcome, so a
  // failed download does not block the next one.
  downloading_ = true;
  const Limits limits{settings_.maxDownloadBytes, settings_.downloadTimeoutMs, {}};
  fetch(url.value(), limits, onEvent,
        [this, done = std::move(done)](Result<QByteArray> body, int status) {
          downloading_ = false;
          if (!body) {
            done(Error{body.error()});
            return;
          }
          if (status != 200) {
            done(Error{"the update download answered with status " + std::to_string(status)});
            return;
          }
          done(body.value().toStdString());
        });
}

Result<bool> NetworkUpdater::install(const Update& update, std::string_view package) {
  if (!key_) return Error{"updates are off in this build"};
  // The signature is checked against the build's key before the installer sees the package.
  if (auto verified = verify(*key_, update.release.signature, package); !verified) {
    return Error{"the update's signature is not valid: " + verified.error()};
  }
  auto installed = installer_->install(package, update.release.version.text());
  if (!installed) return Error{installed.error()};
  relaunchProgram_ = QString::fromStdString(installed.value().string());
  return true;
}

void NetworkUpdater::downloadAndInstall(const Update& update, EventSink onEvent, InstallDone done) {
  download(update, std::move(onEvent),
           [this, update, done = std::move(done)](Result<std::string> package) {
             if (!package) {
               done(Error{package.error()});
               return;
             }
             done(install(update, package.value()));
           });
}

void NetworkUpdater::fetch(const QUrl& url, const Limits& limits, const EventSink& onEvent,
                           Finished done) {
  QNetworkRequest request(url);
  // With no data arriving for this long the transfer is aborted, which shows up in finished as
  // OperationCanceledError.
  request.setTransferTimeout(limits.timeoutMs);
  for (const auto& [name, value] : limits.headers) {
    request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  }
  QNetworkReply* reply = network_.get(request);

  struct State {
    QByteArray body;
    std::optional<qint64> announced;
    std::optional<std::string> failure;
    bool started = false;
  };
  // Shared by the three callbacks, which each hold a copy; the first failure recorded wins.
  auto state = std::make_shared<State>();
  // Records the reason and aborts; finished still runs afterwards and reports this reason instead
  // of the cancellation.
  const auto fail = [reply, state](std::string why) {
    if (!state->failure) state->failure = std::move(why);
    reply->abort();
  };
  // Runs once, at the first data or at the finish: a Content-Length above the limit fails before
  // any body is kept; otherwise Started carries the announced length, if any.
  const auto start = [reply, state, onEvent, fail, limits] {
    if (state->started) return true;
    state->started = true;
    const auto length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid()) {
      state->announced = length.toLongLong();
      if (*state->announced > limits.maxBytes) {
        fail("the download is larger than " + std::to_string(limits.maxBytes) + " bytes");
        return false;
      }
    }
    if (onEvent) {
      onEvent({DownloadEvent::Kind::Started,
               state->announced ? std::optional<std::uint64_t>(*state->announced) : std::nullopt});
    }
    return true;
  };

  // Under UserVerifiedRedirectPolicy a redirect is followed only once redirectAllowed is emitted;
  // the target is resolved against the current URL first, so relative redirects are checked too.
  QObject::connect(reply, &QNetworkReply::redirected, reply, [this, reply, fail](const QUrl& to) {
    if (auto allowed = onApiOrigin(reply->url().resolved(to)); !allowed) {
      fail("redirect refused: " + allowed.error());
    } else {
      emit reply->redirectAllowed();
    }
  });
  QObject::connect(
      reply, &QNetworkReply::readyRead, reply, [reply, state, onEvent, fail, start, limits] {
        if (state->failure || !start()) return;
        const auto chunk = reply->readAll();
        state->body += chunk;
        // The running total is checked, so a missing or understated Content-Length still cannot
        // exceed the limit.
        if (state->body.size() > limits.maxBytes) {
          fail("the download is larger than " + std::to_string(limits.maxBytes) + " bytes");
          return;
        }
        if (onEvent && !chunk.isEmpty()) {
          // Progress carries this chunk's size, not the running total.
          onEvent({DownloadEvent::Kind::Progress, static_cast<std::uint64_t>(chunk.size())});
        }
      });
  QObject::connect(
      reply, &QNetworkReply::finished, reply,
      [reply, state, onEvent, start, limits, done = std::move(done)] {
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // A cancellation with no reason recorded came from the transfer timeout, not from fail.
        if (!state->failure && reply->error() == QNetworkReply::OperationCanceledError) {
          state->failure = "the update server did not answer in time";
        }
        // Status 0 means no HTTP status was received, so the network error text is reported.
        if (!state->failure && status == 0) {
          state->failure =
              "the update server could not be reached: " + reply->errorString().toStdString();
        }
        // start() runs here too for a body that arrived without readyRead; the total is checked
        // against the limit and against Content-Length, so a truncated download fails.
        if (!state->failure && start()) {
          state->body += reply->readAll();
          if (state->body.size() > limits.maxBytes) {
            state->failure =
                "the download is larger than " + std::to_string(limits.maxBytes) + " bytes";
          } else if (state->announced && *state->announced != state->body.size()) {
            state->failure = "the download's size differs from the announced size";
          }
        }
        if (state->failure) {
          done(Error{*state->failure}, status);
          return;
        }
        // Finished is sent only once every size check passed; the status goes to done for the
        // caller to judge.
        if (onEvent) onEvent({DownloadEvent::Kind::Finished, std::nullopt});
        done(std::move(state->body), status);
      });
}

}  // namespace ostrel::updater
