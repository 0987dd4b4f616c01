/** The operators' screen: what it reads from the service and how it words it. */

export type Overview = ReadonlyArray<readonly [name: string, value: number]>;

export interface Report {
  id: string;
  category: string;
  targetUser?: { handle: string };
  description: string;
  reporter: { handle: string };
  createdAt: string;
}

/** The members of the overview answer, in the order the service sent them. */
export function readOverview(answer: unknown): Overview {
  if (answer === null || typeof answer !== 'object' || Array.isArray(answer)) return [];
  return Object.entries(answer as Record<string, unknown>).flatMap(([name, value]) =>
    typeof value === 'number' ? [[name, value] as const] : [],
  );
}

export function readReports(answer: unknown): Report[] {
  return Array.isArray(answer) ? (answer as Report[]) : [];
}

/** "messagesLast24Hours" -> "messages Last24 Hours": a space before every capital letter. */
export function metricLabel(name: string): string {
  return name.replace(/([A-Z])/g, ' $1');
}

/** The tile's number: "0" and its position from 1 ("01", ..., "010"). */
export function metricNumber(index: number): string {
  return `0${index + 1}`;
}

export function formatMetric(value: number): string {
  return value.toLocaleString();
}

/** Who or what the report is about. */
export function reportSubject(report: Report): string {
  return report.targetUser ? `@${report.targetUser.handle}` : 'Message report';
}

/** "from @handle / <local time>". */
export function reportOrigin(report: Report): string {
  return `from @${report.reporter.handle} / ${new Date(report.createdAt).toLocaleString()}`;
}

export const DECISIONS = {
  resolve: { status: 'RESOLVED', resolution: 'Action reviewed by operator' },
  reject: { status: 'REJECTED', resolution: 'Report rejected by operator' },
} as const;
