// Serves the packaged interface to the web view under ostrel://app.
#pragma once

#include <QWebEngineUrlSchemeHandler>

#include "serving/site.hpp"

namespace ostrel::app {

inline constexpr char kScheme[] = "ostrel";
inline constexpr char kHost[] = "app";

// Registers the scheme with the engine; must run before the application object exists.
void registerScheme();

class SchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  SchemeHandler(const serving::PackagedSite& site, QObject* parent);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const serving::PackagedSite& site_;
};

}  // namespace ostrel::app
