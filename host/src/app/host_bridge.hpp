// The host object the page reaches over the web channel. It only forwards:
// permissions, parsing and the commands live in bridge::Dispatcher.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

#include "bridge/dispatcher.hpp"

namespace ostrel::app {

class HostBridge : public QObject {
  Q_OBJECT
 public:
  // `isPackagedDocument` tells whether the page currently shows a packaged page.
  HostBridge(bridge::Dispatcher& dispatcher, QString windowLabel,
             std::function<bool()> isPackagedDocument, QObject* parent);

  // From the page: one call; answered once through `answered`.
  Q_INVOKABLE void invoke(const QString& callId, const QString& command, const QString& argsJson,
                          const QString& optionsJson);

  // No answer or channel message leaves the host after this (the process is ending).
  void mute() { muted_ = true; }
  // A message on a page-side channel of a call in progress.
  void sendChannelMessage(qint64 channel, qint64 index, const QJsonValue& payload) {
    if (!muted_) {
      emit channelMessage(static_cast<double>(channel), static_cast<double>(index),
                          bridge::toJsonText(payload));
    }
  }

 signals:
  void answered(const QString& callId, bool ok, const QString& json);
  void channelMessage(double channelId, double index, const QString& json);

 private:
  bridge::Dispatcher& dispatcher_;
  QString windowLabel_;
  std::function<bool()> isPackagedDocument_;
  bool muted_ = false;
};

}  // namespace ostrel::app
