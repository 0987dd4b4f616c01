import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

const here = dirname(fileURLToPath(import.meta.url));
const gateway = resolve(here, '../../client/core/gateway.ts');

export default defineConfig({
  root: here,
  base: '/',
  publicDir: false,
  plugins: [
    react(),
    {
      name: 'bench:stub-gateway',
      enforce: 'pre',
      async resolveId(source, importer) {
        if (!importer || !source.endsWith('/gateway')) return null;
        const resolved = await this.resolve(source, importer, { skipSelf: true });
        return resolved?.id === gateway ? resolve(here, 'stubGateway.ts') : null;
      },
    },
  ],
  define: {
    __OSTREL_BUILD__: JSON.stringify({
      profile: 'bench',
      apiOrigin: 'http://api.bench.invalid',
      mediaOrigin: 'http://media.bench.invalid',
      assetOrigin: 'http://assets.bench.invalid',
      webOrigin: 'http://web.bench.invalid',
      version: '0.0.0',
      linuxPackage: '',
    }),
  },
  build: { target: 'chrome102', emptyOutDir: true },
});
