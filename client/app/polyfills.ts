/**
 * The desktop host's engine is Chromium 102. The build only lowers syntax, so the
 * few newer built-ins our code relies on are supplied here. Imported first by the
 * entry; each one is installed only when missing.
 */

function define<T extends object>(target: T, name: string, value: unknown) {
  if (name in target) return;
  Object.defineProperty(target, name, { value, writable: true, configurable: true, enumerable: false });
}

define(Promise, 'withResolvers', function withResolvers<T>() {
  let resolve!: (value: T | PromiseLike<T>) => void;
  let reject!: (reason?: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
});

define(AbortSignal, 'timeout', function timeout(ms: number): AbortSignal {
  const controller = new AbortController();
  setTimeout(() => controller.abort(new DOMException('The operation timed out.', 'TimeoutError')), ms);
  return controller.signal;
});

define(AbortSignal, 'any', function any(signals: Iterable<AbortSignal>): AbortSignal {
  const controller = new AbortController();
  const list = Array.from(signals);
  const onAbort = (signal: AbortSignal) => () => {
    if (controller.signal.aborted) return;
    controller.abort(signal.reason);
  };
  for (const signal of list) {
    if (signal.aborted) {
      controller.abort(signal.reason);
      break;
    }
    signal.addEventListener('abort', onAbort(signal), { once: true });
  }
  return controller.signal;
});

define(Array.prototype, 'toSorted', function toSorted<T>(this: T[], compare?: (a: T, b: T) => number) {
  return Array.prototype.slice.call(this).sort(compare);
});

define(Array.prototype, 'toReversed', function toReversed<T>(this: T[]) {
  return Array.prototype.slice.call(this).reverse();
});

define(Array.prototype, 'toSpliced', function toSpliced<T>(this: T[], start: number, deleteCount?: number, ...items: T[]) {
  const copy = Array.prototype.slice.call(this) as T[];
  if (arguments.length === 1) copy.splice(start);
  else copy.splice(start, deleteCount ?? 0, ...items);
  return copy;
});

define(Array.prototype, 'with', function withAt<T>(this: T[], index: number, value: T) {
  const copy = Array.prototype.slice.call(this) as T[];
  const at = index < 0 ? copy.length + index : index;
  if (!Number.isInteger(at) || at < 0 || at >= copy.length) throw new RangeError('Invalid index');
  copy[at] = value;
  return copy;
});

define(Object, 'groupBy', function groupBy<T, K extends PropertyKey>(items: Iterable<T>, key: (item: T, index: number) => K) {
  const groups = Object.create(null) as Record<K, T[]>;
  let index = 0;
  for (const item of items) {
    const k = key(item, index++);
    (groups[k] ??= []).push(item);
  }
  return groups;
});

define(Map, 'groupBy', function groupBy<T, K>(items: Iterable<T>, key: (item: T, index: number) => K) {
  const groups = new Map<K, T[]>();
  let index = 0;
  for (const item of items) {
    const k = key(item, index++);
    const group = groups.get(k);
    if (group) group.push(item);
    else groups.set(k, [item]);
  }
  return groups;
});

export {};
