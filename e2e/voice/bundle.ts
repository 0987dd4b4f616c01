// Bundles interface modules into one script for a plain Chromium page, with
// the project's own build tool, so browser tests run the very source the
// interface ships.
import { resolve } from 'node:path';
import { build, type Rolldown } from 'vite';
import { repoRoot } from '../browser/harness';

/** An IIFE that puts the entry's exports on `window[name]`. */
export async function bundleForPage(entry: string, name: string): Promise<string> {
  const result = await build({
    configFile: false,
    logLevel: 'silent',
    build: {
      write: false,
      minify: false,
      target: 'chrome102',
      lib: { entry: resolve(repoRoot, entry), formats: ['iife'], name, fileName: () => 'bundle.js' },
    },
  });
  const outputs = (Array.isArray(result) ? result : [result]) as Rolldown.RolldownOutput[];
  const chunk = outputs[0]!.output.find((item) => item.type === 'chunk');
  if (!chunk || chunk.type !== 'chunk') throw new Error(`bundling ${entry} gave no script`);
  return chunk.code;
}
