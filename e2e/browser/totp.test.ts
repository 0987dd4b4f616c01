import { describe, expect, it } from 'vitest';
import { base32Decode, totp } from './totp';

describe('test TOTP helper', () => {
  it('matches the published SHA-1 vectors', () => {
    const secret = 'GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ'; // "12345678901234567890"
    expect(base32Decode(secret).toString()).toBe('12345678901234567890');
    // the last six digits of the eight-digit vectors
    expect(totp(secret, 59_000)).toBe('287082');
    expect(totp(secret, 1111111109_000)).toBe('081804');
    expect(totp(secret, 1234567890_000)).toBe('005924');
  });
});
