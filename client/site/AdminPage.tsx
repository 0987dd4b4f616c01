import { useCallback, useEffect, useRef, useState } from 'react';
import { Link } from 'react-router';
import { api } from '../core/api';
import { Brand } from '../app/ui/Brand';
import {
  DECISIONS,
  formatMetric,
  metricLabel,
  metricNumber,
  readOverview,
  readReports,
  reportOrigin,
  reportSubject,
  type Overview,
  type Report,
} from './admin';
import './site.css';

const PLACEHOLDER_TILES = 5;
const SECTIONS = ['Overview', 'Users', 'Communities', 'Releases'] as const;

/**
 * The operators' screen. It checks no role itself: the service answers its
 * requests only for operators, and a refusal is shown as the page's error.
 */
export function AdminPage() {
  const [overview, setOverview] = useState<Overview | null>(null);
  const [reports, setReports] = useState<Report[]>([]);
  const [error, setError] = useState('');
  const shown = useRef(true);

  const load = useCallback(async () => {
    try {
      const [overviewAnswer, reportsAnswer] = await Promise.all([api('/admin/overview'), api('/admin/reports')]);
      if (!shown.current) return;
      setOverview(readOverview(overviewAnswer));
      setReports(readReports(reportsAnswer));
      setError('');
    } catch (failure) {
      // What was shown before stays.
      if (shown.current) setError(failure instanceof Error ? failure.message : String(failure));
    }
  }, []);

  useEffect(() => {
    shown.current = true;
    void load();
    return () => {
      shown.current = false;
    };
  }, [load]);

  async function decide(report: Report, decision: (typeof DECISIONS)[keyof typeof DECISIONS]) {
    try {
      await api(`/admin/reports/${encodeURIComponent(report.id)}`, {
        method: 'PATCH',
        body: JSON.stringify(decision),
      });
    } catch {
      // A failed decision leaves the report in the queue; the reload shows it.
    }
    await load();
  }

  return (
    <div className="admin" lang="en">
      <aside className="admin-side">
        <Brand to="/" />
        <p className="admin-kicker">Control station</p>
        <nav className="admin-nav" aria-label="Operator sections">
          {SECTIONS.map((section, index) => (
            <button key={section} type="button" className="admin-nav-item" aria-current={index === 0 ? 'page' : undefined}>
              {section}
            </button>
          ))}
        </nav>
        <Link to="/app/" className="admin-back">
          Back to Ostrel
        </Link>
      </aside>
      <main className="admin-main">
        <header className="admin-header">
          <div>
            <p className="admin-kicker">Protected operator area</p>
            <h1>Service overview</h1>
          </div>
          <p className="admin-status">
            <span className="admin-status-dot" aria-hidden="true" /> API operational
          </p>
        </header>
        {error && (
          <p className="admin-error" role="alert">
            {error}
          </p>
        )}
        <section className="admin-metrics" aria-label="Metrics" aria-busy={overview === null}>
          {overview === null
            ? Array.from({ length: PLACEHOLDER_TILES }, (_, index) => (
                <div key={index} className="admin-tile admin-tile-placeholder" data-testid="metric-placeholder" />
              ))
            : overview.map(([name, value], index) => (
                <div key={name} className="admin-tile">
                  <span className="admin-tile-number">{metricNumber(index)}</span>
                  <strong className="admin-tile-value">{formatMetric(value)}</strong>
                  <span className="admin-tile-name">{metricLabel(name)}</span>
                </div>
              ))}
        </section>
        <section className="admin-queue" aria-labelledby="admin-queue-heading">
          <h2 id="admin-queue-heading">
            Report queue <span className="admin-queue-count">{reports.length}</span>
          </h2>
          {reports.length === 0 ? (
            <div className="admin-queue-empty">
              <strong>Queue is clear</strong>
              <p>No reports require review.</p>
            </div>
          ) : (
            <ul className="admin-reports">
              {reports.map((report) => (
                <li key={report.id} className="admin-report">
                  <div className="admin-report-text">
                    <span className="admin-report-category">{report.category}</span>
                    <strong>{reportSubject(report)}</strong>
                    <p>{report.description}</p>
                    <p className="admin-report-origin">{reportOrigin(report)}</p>
                  </div>
                  <div className="admin-report-actions">
                    <button type="button" className="admin-button" onClick={() => void decide(report, DECISIONS.reject)}>
                      Reject
                    </button>
                    <button
                      type="button"
                      className="admin-button admin-button-primary"
                      onClick={() => void decide(report, DECISIONS.resolve)}
                    >
                      Resolve
                    </button>
                  </div>
                </li>
              ))}
            </ul>
          )}
        </section>
      </main>
    </div>
  );
}
