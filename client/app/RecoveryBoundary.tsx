import { Component, useState, type CSSProperties, type ErrorInfo, type ReactNode } from 'react';
import { wipeClientState } from './recovery';

// Own colours: this screen must render even when the stylesheet did not load.
const COLORS = {
  background: '#080d17',
  text: '#edf4f3',
  card: '#0e1624',
  border: '#263448',
  accent: '#31dfc4',
  muted: '#8b9aaa',
};

const styles: Record<string, CSSProperties> = {
  page: {
    minHeight: '100vh',
    display: 'flex',
    alignItems: 'center',
    justifyContent: 'center',
    padding: 24,
    boxSizing: 'border-box',
    background: COLORS.background,
    color: COLORS.text,
    fontFamily: "system-ui, -apple-system, 'Segoe UI', Roboto, 'Noto Sans', sans-serif",
  },
  card: {
    maxWidth: 520,
    width: '100%',
    padding: 32,
    borderRadius: 20,
    background: COLORS.card,
    border: `1px solid ${COLORS.border}`,
    boxSizing: 'border-box',
  },
  eyebrow: { margin: 0, color: COLORS.accent, fontSize: 12, fontWeight: 700, letterSpacing: '0.16em' },
  heading: { margin: '8px 0 12px', fontSize: 26 },
  text: { margin: '0 0 16px', color: COLORS.muted, lineHeight: 1.5 },
  details: { margin: '0 0 20px', color: COLORS.muted },
  pre: { whiteSpace: 'pre-wrap', wordBreak: 'break-word', color: COLORS.text, fontSize: 13 },
  buttons: { display: 'flex', gap: 12, flexWrap: 'wrap' },
  primary: {
    padding: '10px 20px',
    border: 0,
    borderRadius: 10,
    background: COLORS.accent,
    color: COLORS.background,
    fontWeight: 700,
    cursor: 'pointer',
  },
  secondary: {
    padding: '10px 20px',
    border: `1px solid ${COLORS.border}`,
    borderRadius: 10,
    background: 'transparent',
    color: COLORS.text,
    fontWeight: 700,
    cursor: 'pointer',
  },
};

function errorDetails(error: unknown): string {
  const message = error instanceof Error ? error.message : String(error);
  const digest =
    error !== null && typeof error === 'object' && typeof (error as { digest?: unknown }).digest === 'string'
      ? (error as { digest: string }).digest
      : '';
  return digest ? `${message}\nКод: ${digest}` : message;
}

interface RecoveryScreenProps {
  error: unknown;
  onRetry(): void;
  /** Reloads the page; replaceable in tests. */
  reload?: () => void;
}

/** Shown instead of the interface when it failed to render. */
export function RecoveryScreen({ error, onRetry, reload = () => window.location.reload() }: RecoveryScreenProps) {
  const [refreshing, setRefreshing] = useState(false);

  async function refreshClient() {
    setRefreshing(true);
    await wipeClientState();
    reload();
  }

  return (
    <main lang="ru" style={styles.page}>
      <section style={styles.card} role="alert">
        <p style={styles.eyebrow}>RECOVERY</p>
        <h1 style={styles.heading}>Не удалось открыть экран</h1>
        <p style={styles.text}>
          Состояние клиента могло устареть после обновления. Попробуйте восстановить экран или загрузить свежую версию
          приложения.
        </p>
        <details style={styles.details}>
          <summary>Технические детали</summary>
          <pre style={styles.pre}>{errorDetails(error)}</pre>
        </details>
        <div style={styles.buttons}>
          <button type="button" style={styles.primary} onClick={onRetry}>
            Повторить
          </button>
          <button type="button" style={styles.secondary} disabled={refreshing} onClick={refreshClient}>
            Обновить клиент
          </button>
        </div>
      </section>
    </main>
  );
}

interface RecoveryBoundaryProps {
  children: ReactNode;
  reload?: () => void;
}

interface RecoveryBoundaryState {
  failure: { error: unknown } | null;
}

/** Catches a failed render anywhere below and shows the recovery screen instead. */
export class RecoveryBoundary extends Component<RecoveryBoundaryProps, RecoveryBoundaryState> {
  override state: RecoveryBoundaryState = { failure: null };

  static getDerivedStateFromError(error: unknown): RecoveryBoundaryState {
    return { failure: { error } };
  }

  override componentDidCatch(error: unknown, _info: ErrorInfo): void {
    console.error('Ostrel client error', error);
  }

  private readonly retry = () => this.setState({ failure: null });

  override render() {
    if (this.state.failure) {
      return <RecoveryScreen error={this.state.failure.error} onRetry={this.retry} reload={this.props.reload} />;
    }
    return this.props.children;
  }
}
