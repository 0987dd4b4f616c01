/*
 * Forwards each page call to the dispatcher, with a caller made of the window label and whether a
 * packaged page is shown at that moment. The dispatcher's answer is turned into the answered
 * signal as JSON text, unless the bridge is muted or gone by then.
 */
#include "app/host_bridge.hpp"

#include <QJsonValue>
#include <QPointer>

namespace ostrel::app {

HostBridge::HostBridge(bridge::Dispatcher& dispatcher, QString windowLabel,
                       std::function<bool()> isPackagedDocument, QObject* parent)
    : QObject(parent),
      dispatcher_(dispatcher),
      windowLabel_(std::move(windowLabel)),
      isPackagedDocument_(std::move(isPackagedDocument)) {}

void HostBridge::invoke(const QString& callId, const QString& command, const QString& argsJson,
                        const QString& optionsJson) {
  if (muted_) return;
  // The packaged test is taken when the call arrives, not when it is answered.
  const bridge::Caller caller{windowLabel_.toStdString(), isPackagedDocument_()};
  // The answer may come after this object is destroyed; the guarded pointer is then null and the
  // answer is dropped.
  QPointer<HostBridge> self(this);
  dispatcher_.invoke(caller, command, argsJson, optionsJson, [self, callId](bridge::Answer answer) {
    if (!self || self->muted_) return;
    if (answer) {
      emit self->answered(callId, true, bridge::toJsonText(answer.value()));
    } else {
      // An error goes to the page as a JSON string holding its message.
      emit self->answered(callId, false,
                          bridge::toJsonText(QString::fromStdString(answer.error())));
    }
  });
}

}  // namespace ostrel::app
