/*
 * Registers the packaged scheme with the web engine and answers its requests. Only the packaged
 * host and GET or HEAD are served. The raw path goes to PackagedSite, whose body and content type
 * form the reply, with its policy also sent as a header on newer Qt.
 */
#include "app/scheme_handler.hpp"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace ostrel::app {

void registerScheme() {
  // Custom schemes must be registered before the application object exists, which is why main
  // calls this first.
  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // SecureScheme makes the packaged pages a secure context, which the capture APIs require.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                  QWebEngineUrlScheme::LocalAccessAllowed);
  QWebEngineUrlScheme::registerScheme(scheme);
}

SchemeHandler::SchemeHandler(const serving::PackagedSite& site, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), site_(site) {}

void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  // Any other host is answered as not found, so the packaged pages share a single origin.
  if (url.host() != QLatin1String(kHost)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  const auto method = job->requestMethod();
  if (method != "GET" && method != "HEAD") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // The raw path: percent-decoding is part of the lookup.
  const QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
  auto response = site_.respond(std::string_view(path.constData(), path.size()));
  // A failed lookup is logged with its raw path and answered as a request failure.
  if (!response) {
    qWarning("ostrel: cannot serve %s: %s", path.constData(), response.error().c_str());
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
  // This engine can send the policy as a real header as well.
  if (!response.value().policy.empty()) {
    QMultiMap<QByteArray, QByteArray> headers;
    headers.insert("Content-Security-Policy", QByteArray::fromStdString(response.value().policy));
    job->setAdditionalResponseHeaders(headers);
  }
#endif
  auto* body = new QBuffer(job);  // owned by the job
  body->setData(QByteArray::fromStdString(response.value().body));
  // The buffer is opened before the reply so the engine can read the body from it.
  body->open(QIODevice::ReadOnly);
  job->reply(QByteArray::fromStdString(response.value().contentType), body);
}

}  // namespace ostrel::app
