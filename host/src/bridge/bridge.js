// The page's one way to the desktop host, placed on every packaged page
// before its first script:
//
//   window.__OSTREL_HOST__ = Object.freeze({
//     invoke(cmd: string, args?: object, options?: object): Promise<unknown>,
//     Channel,
//   })
//
// invoke resolves with the command's JSON result and rejects with the
// host's error text as a plain string (never an Error object). Channel is a
// class (`new Channel(onmessage?)`); put an instance anywhere inside args and
// set its `onmessage` (or pass it to the constructor) to
// receive the messages the host sends on it during the call, in the order
// the host numbered them, all before the call's answer. Documents that are
// not packaged pages get no bridge.
//
// This file is wrapped together with qwebchannel.js in one function, so
// nothing but __OSTREL_HOST__ reaches the page's global object.
if (location.protocol !== 'ostrel:' || location.host !== 'app') return;
const transport = window.qt && window.qt.webChannelTransport;
if (!transport) return;

const documentToken = Math.random().toString(36).slice(2);
let nextCall = 0;
let nextChannel = 0;
const pending = new Map();   // call id -> { resolve, reject, channels }
const channels = new Map();  // channel id -> Channel

class Channel {
  #id = nextChannel++;
  #next = 0;
  #early = new Map();
  onmessage = () => {};

  constructor(onmessage) {
    if (typeof onmessage === 'function') this.onmessage = onmessage;
  }

  get id() { return this.#id; }

  // Delivers message `index` once every earlier one was delivered.
  deliver(index, message) {
    this.#early.set(index, message);
    while (this.#early.has(this.#next)) {
      const ready = this.#early.get(this.#next);
      this.#early.delete(this.#next);
      this.#next += 1;
      try {
        this.onmessage(ready);
      } catch (error) {
        setTimeout(() => { throw error; });
      }
    }
  }
}
Object.freeze(Channel.prototype);
Object.freeze(Channel);

let host = null;
const queued = [];

function send(callId, cmd, args, options) {
  host.invoke(callId, cmd, args, options);
}

new QWebChannel(transport, (webChannel) => {
  host = webChannel.objects.host;
  host.answered.connect((callId, ok, json) => {
    const call = pending.get(callId);
    if (!call) return;
    pending.delete(callId);
    for (const channel of call.channels) channels.delete(channel.id);
    let value = null;
    try {
      value = JSON.parse(json);
    } catch {
      value = ok ? null : String(json);
    }
    if (ok) call.resolve(value);
    else call.reject(typeof value === 'string' ? value : JSON.stringify(value));
  });
  host.channelMessage.connect((channelId, index, json) => {
    const channel = channels.get(channelId);
    if (!channel) return;
    let message = null;
    try {
      message = JSON.parse(json);
    } catch {
      return;
    }
    channel.deliver(index, message);
  });
  for (const start of queued.splice(0)) start();
});

function invoke(cmd, args, options) {
  return new Promise((resolve, reject) => {
    const used = [];
    let argsJson;
    let optionsJson;
    try {
      const collect = (_key, value) => {
        if (!(value instanceof Channel)) return value;
        used.push(value);
        return { __ostrelChannel: value.id };
      };
      argsJson = JSON.stringify(args === undefined ? {} : args, collect);
      optionsJson = JSON.stringify(options === undefined ? {} : options);
    } catch (error) {
      reject(`arguments cannot be sent to the host: ${error && error.message}`);
      return;
    }
    const callId = `${documentToken}-${nextCall++}`;
    for (const channel of used) channels.set(channel.id, channel);
    pending.set(callId, { resolve, reject, channels: used });
    const start = () => send(callId, String(cmd), argsJson ?? '', optionsJson ?? '');
    if (host) start();
    else queued.push(start);
  });
}

Object.defineProperty(window, '__OSTREL_HOST__', {
  value: Object.freeze({ invoke, Channel }),
  writable: false,
  enumerable: false,
  configurable: false,
});
