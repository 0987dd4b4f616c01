import { useEffect, useState } from 'react';
import { HostCommandError, hasHostBridge, loadHostProcess, loadHostUpdater } from '../core/host';
import type { HostUpdate } from '../core/hostUpdater';
import './DesktopUpdater.css';

export const INSTALL_FAILED_TEXT = 'Обновление не установлено';

type UpdaterModule = Awaited<ReturnType<typeof loadHostUpdater>>;

// The update found in this document, shared by every mount of the banner.
// Only checkOnce() starts the check, once per document, so moving between
// pages never checks again; `dismissed` ("Позже") and `installed` last until
// the document goes, when the host's handle is released unless the update was
// installed (the process is restarting then).
let check: Promise<HostUpdate | null> | null = null;
let dismissed = false;
let installed = false;

function releaseWhenTheDocumentGoes(updater: UpdaterModule, update: HostUpdate): void {
  window.addEventListener(
    'pagehide',
    () => {
      if (!installed) updater.releaseUpdate(update).catch(() => undefined);
    },
    { once: true },
  );
}

function checkOnce(): Promise<HostUpdate | null> {
  check ??= (async () => {
    try {
      const updater = await loadHostUpdater();
      const update = await updater.checkForUpdate();
      if (update) releaseWhenTheDocumentGoes(updater, update);
      return update;
    } catch {
      // a failed check shows nothing
      return null;
    }
  })();
  return check;
}

/** What a failed install shows: an error's own message, or the fixed text for the host's plain-text failures. */
function installFailureText(failure: unknown): string {
  return failure instanceof Error && !(failure instanceof HostCommandError) ? failure.message : INSTALL_FAILED_TEXT;
}

/**
 * The desktop update banner. Inside the host it asks once per document whether
 * a newer release exists and offers to install it; in a browser it renders
 * nothing and sends nothing.
 */
export function DesktopUpdater() {
  const [update, setUpdate] = useState<HostUpdate | null>(null);
  const [hidden, setHidden] = useState(dismissed);
  const [installing, setInstalling] = useState(false);
  const [error, setError] = useState('');

  useEffect(() => {
    if (!hasHostBridge()) return;
    let active = true;
    void checkOnce().then((found) => {
      if (active) setUpdate(found);
    });
    return () => {
      active = false;
    };
  }, []);

  async function install(found: HostUpdate) {
    setInstalling(true);
    setError('');
    try {
      const updater = await loadHostUpdater();
      await updater.downloadAndInstall(found);
      installed = true;
      const process = await loadHostProcess();
      await process.restartHost();
    } catch (failure) {
      setError(installFailureText(failure));
      setInstalling(false);
    }
  }

  function later() {
    dismissed = true;
    setHidden(true);
  }

  if (!update || hidden) return null;
  return (
    <aside className="desktop-updater" aria-live="polite">
      <small className="desktop-updater-kicker">DESKTOP UPDATE</small>
      <strong className="desktop-updater-title">Ostrel {update.version} готов</strong>
      {error ? (
        <small className="desktop-updater-error" role="alert">
          {error}
        </small>
      ) : null}
      <div className="desktop-updater-actions">
        <button type="button" className="desktop-updater-install" disabled={installing} onClick={() => void install(update)}>
          {installing ? 'Устанавливаем...' : 'Установить и перезапустить'}
        </button>
        <button type="button" className="desktop-updater-later" aria-label="Отложить обновление" onClick={later}>
          Позже
        </button>
      </div>
    </aside>
  );
}
