import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import { PAGE_FILES, PAGE_SCREENS } from './app/pageFiles.ts';

const clientDir = dirname(fileURLToPath(import.meta.url));
const repoRoot = resolve(clientDir, '..');

/** The build settings of one profile (config/<profile>.json), shared with the host and the service. */
function readBuildSettings() {
  const profile = process.env.OSTREL_PROFILE || 'development';
  if (!/^[a-z][a-z0-9-]*$/.test(profile)) {
    throw new Error(`Invalid OSTREL_PROFILE: ${profile}`);
  }
  const settings = JSON.parse(readFileSync(resolve(repoRoot, 'config', `${profile}.json`), 'utf8'));
  return {
    profile,
    apiOrigin: String(settings.apiOrigin),
    mediaOrigin: String(settings.mediaOrigin),
    assetOrigin: String(settings.assetOrigin),
    webOrigin: String(settings.webOrigin),
    version: String(settings.version),
    // The Linux package the site serves under /downloads/; "" when it serves none.
    linuxPackage: typeof settings.linuxPackage === 'string' ? settings.linuxPackage : '',
  };
}

/**
 * Every route has its own HTML file so that direct loads and the desktop host's
 * lookup find a page; all of them are copies of the one built index.html and
 * share its bundles (the bundle addresses are absolute). A page whose screen is
 * known also preloads the screen's chunks, which would otherwise be asked for
 * only once the entry bundle has run.
 */
function pageCopies(): Plugin {
  return {
    name: 'ostrel:page-copies',
    apply: 'build',
    enforce: 'post',
    generateBundle(_options, bundle) {
      const index = bundle['index.html'];
      if (!index || index.type !== 'asset') {
        this.error('index.html is missing from the build');
      }
      const chunks = Object.values(bundle).filter((item) => item.type === 'chunk');
      const byFile = new Map(chunks.map((chunk) => [chunk.fileName, chunk]));
      // what the entry already loads, statically
      const loaded = new Set<string>();
      const collect = (fileName: string, into: Set<string>) => {
        if (into.has(fileName) || loaded.has(fileName)) return;
        into.add(fileName);
        for (const next of byFile.get(fileName)?.imports ?? []) collect(next, into);
      };
      for (const chunk of chunks) if (chunk.isEntry) collect(chunk.fileName, loaded);
      const html = String(index.source);
      for (const fileName of PAGE_FILES) {
        if (fileName === 'index.html') continue;
        const screen = PAGE_SCREENS[fileName];
        let source = html;
        if (screen) {
          const chunk = chunks.find((item) => item.facadeModuleId === resolve(clientDir, screen));
          if (!chunk) this.error(`no chunk for the screen ${screen} of ${fileName}`);
          const files = new Set<string>();
          collect(chunk.fileName, files);
          const links = [...files].map((file) => `    <link rel="modulepreload" crossorigin href="/${file}">\n`).join('');
          source = html.replace('  </head>', `${links}  </head>`);
        }
        this.emitFile({ type: 'asset', fileName, source });
      }
    },
  };
}

export default defineConfig({
  root: clientDir,
  base: '/',
  publicDir: resolve(clientDir, 'public'),
  plugins: [react(), pageCopies()],
  define: {
    __OSTREL_BUILD__: JSON.stringify(readBuildSettings()),
  },
  build: {
    outDir: resolve(repoRoot, 'web/out'),
    emptyOutDir: true,
    target: 'chrome102',
    // The polyfill would be an inline script, which the page policy refuses.
    modulePreload: { polyfill: false },
    // One stylesheet for every page: it is small, and a screen whose code
    // arrives later is styled from its first frame.
    cssCodeSplit: false,
    rollupOptions: {
      input: resolve(clientDir, 'index.html'),
    },
  },
});
