// @vitest-environment node
import { afterEach, describe, expect, it, vi } from 'vitest';

// The desktop host's engine lacks these; remove the natives, load the polyfills, and
// check the stand-ins behave like the originals.
const natives = [
  [Promise, 'withResolvers'],
  [AbortSignal, 'timeout'],
  [AbortSignal, 'any'],
  [Array.prototype, 'toSorted'],
  [Array.prototype, 'toReversed'],
  [Array.prototype, 'toSpliced'],
  [Array.prototype, 'with'],
  [Object, 'groupBy'],
  [Map, 'groupBy'],
] as const;
const saved = natives.map(([target, name]) => Object.getOwnPropertyDescriptor(target, name));

async function withoutNatives() {
  for (const [target, name] of natives) delete (target as unknown as Record<string, unknown>)[name];
  vi.resetModules();
  await import('./polyfills');
}

afterEach(() => {
  natives.forEach(([target, name], i) => {
    const descriptor = saved[i];
    if (descriptor) Object.defineProperty(target, name, descriptor);
    else delete (target as unknown as Record<string, unknown>)[name];
  });
  vi.useRealTimers();
});

type Modern = {
  toSorted(compare?: (a: number, b: number) => number): number[];
  toReversed(): number[];
  toSpliced(start: number, deleteCount?: number, ...items: number[]): number[];
  with(index: number, value: number): number[];
};

describe('polyfills', () => {
  it('copy arrays instead of changing them', async () => {
    await withoutNatives();
    const list = [3, 1, 2];
    const modern = list as unknown as Modern;
    expect(modern.toSorted()).toEqual([1, 2, 3]);
    expect(modern.toSorted((a, b) => b - a)).toEqual([3, 2, 1]);
    expect(modern.toReversed()).toEqual([2, 1, 3]);
    expect(modern.toSpliced(1, 1, 9, 8)).toEqual([3, 9, 8, 2]);
    expect(modern.toSpliced(1)).toEqual([3]);
    expect(modern.with(-1, 7)).toEqual([3, 1, 7]);
    expect(() => modern.with(3, 0)).toThrow(RangeError);
    expect(list).toEqual([3, 1, 2]);
    expect(Object.keys(Array.prototype)).toEqual([]);
  });

  it('group items', async () => {
    await withoutNatives();
    const groupBy = (Object as unknown as { groupBy: (i: number[], k: (n: number) => string) => object }).groupBy;
    expect({ ...groupBy([1, 2, 3, 4], (n) => (n % 2 ? 'odd' : 'even')) }).toEqual({ odd: [1, 3], even: [2, 4] });
    const mapGroupBy = (Map as unknown as { groupBy: (i: number[], k: (n: number) => boolean) => Map<boolean, number[]> }).groupBy;
    expect([...mapGroupBy([1, 2, 3], (n) => n > 1)]).toEqual([
      [false, [1]],
      [true, [2, 3]],
    ]);
  });

  it('resolve a promise from outside', async () => {
    await withoutNatives();
    const { promise, resolve } = (Promise as unknown as { withResolvers<T>(): { promise: Promise<T>; resolve: (v: T) => void } }).withResolvers<number>();
    resolve(5);
    await expect(promise).resolves.toBe(5);
  });

  it('abort after a time-out and when any signal aborts', async () => {
    vi.useFakeTimers();
    await withoutNatives();
    const timed = AbortSignal.timeout(1000);
    vi.advanceTimersByTime(999);
    expect(timed.aborted).toBe(false);
    vi.advanceTimersByTime(1);
    expect(timed.aborted).toBe(true);
    expect((timed.reason as DOMException).name).toBe('TimeoutError');

    const first = new AbortController();
    const second = new AbortController();
    const either = AbortSignal.any([first.signal, second.signal]);
    expect(either.aborted).toBe(false);
    second.abort('stop');
    expect(either.aborted).toBe(true);
    expect(either.reason).toBe('stop');
    const already = AbortSignal.any([AbortSignal.abort('done')]);
    expect(already.reason).toBe('done');
  });
});
