// The real service for the messaging end-to-end tests, on free ports the first
// time and on the same ports and data directory when it is started again, so a
// test can cut the gateway and bring it back while the browser keeps its page.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { origins, repoRoot, serviceBinary, webDir, type RunningService } from './harness';

const portOf = (value: unknown): number | undefined =>
  typeof value === 'number'
    ? value
    : value && typeof value === 'object' && typeof (value as { port?: unknown }).port === 'number'
      ? (value as { port: number }).port
      : undefined;

export interface RestartableService extends RunningService {
  /** Stops the process, keeping the data directory. */
  halt(): Promise<void>;
  /** Starts it again on the same ports with the same data. */
  resume(): Promise<void>;
}

export async function startRestartableService(): Promise<RestartableService> {
  const dataDir = mkdtempSync(join(tmpdir(), 'ostrel-e2e-messaging-'));
  // OSTREL_WEB_OUT names a built interface to serve instead of web/out.
  const web = process.env.OSTREL_WEB_OUT ? resolve(repoRoot, process.env.OSTREL_WEB_OUT) : webDir();
  const log: Array<Record<string, unknown>> = [];
  let child: ChildProcess | undefined;
  const ports = { api: 0, web: 0, store: 0 };

  const launch = async () => {
    const args = [
      '--data', dataDir,
      '--dev',
      '--api-port', String(ports.api),
      '--web-port', String(ports.web),
      '--store-port', String(ports.store),
      '--store-origin', origins.assetOrigin,
      '--web', web,
      '--allow-origin', origins.webOrigin,
    ];
    const process_ = spawn(serviceBinary(), args, {
      cwd: repoRoot,
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, OSTREL_PWHASH_OPS: '1', OSTREL_PWHASH_MEM_KIB: '8192' },
    });
    child = process_;
    let stderr = '';
    process_.stderr!.on('data', (chunk: Buffer) => {
      stderr += chunk.toString();
    });
    const listening = await new Promise<Record<string, unknown>>((resolve, reject) => {
      let buffered = '';
      const timer = setTimeout(() => reject(new Error(`the service did not start:\n${stderr}`)), 30000);
      process_.stdout!.on('data', (chunk: Buffer) => {
        buffered += chunk.toString();
        let newline: number;
        while ((newline = buffered.indexOf('\n')) >= 0) {
          const line = buffered.slice(0, newline);
          buffered = buffered.slice(newline + 1);
          try {
            const entry = JSON.parse(line) as Record<string, unknown>;
            log.push(entry);
            if (entry.event === 'listening') {
              clearTimeout(timer);
              resolve(entry);
            }
          } catch {
            // not a log line
          }
        }
      });
      process_.on('exit', (code) => {
        clearTimeout(timer);
        reject(new Error(`the service exited with ${code}:\n${stderr}`));
      });
    });
    ports.api = portOf(listening.api) ?? 0;
    ports.web = portOf(listening.web) ?? 0;
    ports.store = portOf(listening.store) ?? 0;
    if (!ports.api) throw new Error(`no API port in ${JSON.stringify(listening)}`);
  };

  const halt = async () => {
    const running = child;
    child = undefined;
    if (!running || running.exitCode !== null) return;
    const exited = new Promise((done) => running.once('exit', done));
    running.kill('SIGTERM');
    const timer = setTimeout(() => running.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(timer);
  };

  await launch();
  return {
    get apiPort() {
      return ports.api;
    },
    get webPort() {
      return ports.web || undefined;
    },
    get storePort() {
      return ports.store || undefined;
    },
    log,
    halt,
    resume: launch,
    async stop() {
      await halt();
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}
