// Bundles interface modules into one script for a plain Chromium page, with
// the project's own build tool, so browser tests run the very source the
// interface ships.
import { resolve } from 'node:path';
import { build, type Rolldown } from 'vite';
import { origins, repoRoot } from '../browser/harness';

/** An IIFE that puts the entry's exports on `window[name]`. */
export async function bundleForPage(entry: string, name: string): Promise<string> {
  return (await bundleWithStyles(entry, name)).script;
}

/** The entry's script and the style sheets it imports. */
export async function bundleWithStyles(entry: string, name: string): Promise<{ script: string; styles: string }> {
  const result = await build({
    configFile: false,
    logLevel: 'silent',
    mode: 'production',
    oxc: { jsx: { runtime: 'automatic', development: false } },
    define: {
      'process.env.NODE_ENV': '"production"',
      // The development build settings, as the interface build puts them in.
      __OSTREL_BUILD__: JSON.stringify({ profile: 'development', version: '0.0.0-test', ...origins }),
    },
    build: {
      write: false,
      cssCodeSplit: false,
      minify: false,
      target: 'chrome102',
      lib: { entry: resolve(repoRoot, entry), formats: ['iife'], name, fileName: () => 'bundle.js' },
    },
  });
  const outputs = (Array.isArray(result) ? result : [result]) as Rolldown.RolldownOutput[];
  const chunk = outputs[0]!.output.find((item) => item.type === 'chunk');
  if (!chunk || chunk.type !== 'chunk') throw new Error(`bundling ${entry} gave no script`);
  const styles = outputs[0]!.output
    .filter((item) => item.type === 'asset' && item.fileName.endsWith('.css'))
    .map((item) => (item.type === 'asset' ? String(item.source) : ''))
    .join('\n');
  return { script: chunk.code, styles };
}
