import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import { PAGE_FILES } from './app/pageFiles.ts';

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
 * share its bundles (the bundle addresses are absolute).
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
      for (const fileName of PAGE_FILES) {
        if (fileName === 'index.html') continue;
        this.emitFile({ type: 'asset', fileName, source: index.source });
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
