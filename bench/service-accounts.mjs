// The service's API as the benchmarks call it, without the tests' harnesses,
// so that worker threads and child processes can load it cheaply.

/** A JSON call to the service at `base`; a refused call throws with the answer. */
export function serviceCaller(base) {
  return async function call(token, method, path, body) {
    const response = await fetch(base + path, {
      method,
      headers: { 'content-type': 'application/json', ...(token ? { authorization: `Bearer ${token}` } : {}) },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${text}`);
    return text ? JSON.parse(text) : undefined;
  };
}

/**
 * Registers and signs in `count` accounts named `${prefix}_${i}` through a
 * development service, answering [{ id, token }]. Registrations and sign-ins
 * are limited per client address: the development clock moves past each
 * window. All registrations come first, then all sign-ins, so that every
 * token is issued after the last jump of the clock and none has expired when
 * the benchmark starts.
 */
export async function benchAccounts(call, count, prefix) {
  const REGISTRATIONS_PER_WINDOW = 25; // below the per-address limit of registrations
  const SIGN_INS_PER_WINDOW = 90; // below the per-address limit of sign-ins
  const advance = (seconds) => call(undefined, 'POST', '/dev/clock', { advanceSeconds: seconds });
  const handleOf = (i) => `${prefix}_${process.pid % 10000}_${i}`;
  for (let i = 0; i < count; i += 1) {
    if (i > 0 && i % REGISTRATIONS_PER_WINDOW === 0) await advance(3601);
    await call(undefined, 'POST', '/v1/auth/register', { handle: handleOf(i), displayName: `${prefix} ${i}`, password: 'bench password 1' });
  }
  const people = [];
  for (let i = 0; i < count; i += 1) {
    if (i > 0 && i % SIGN_INS_PER_WINDOW === 0) await advance(901);
    const login = await call(undefined, 'POST', '/v1/auth/login', { login: handleOf(i), password: 'bench password 1' });
    people.push({ id: login.user.id, token: login.accessToken });
  }
  return people;
}
