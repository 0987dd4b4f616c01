import * as z from 'zod/mini';

// The page policy forbids compiling code at run time; zod would otherwise probe
// `Function("")` on its first object rule. Must run before any rule is used.
z.config({ jitless: true });
