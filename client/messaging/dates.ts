// The one place where dates and times of messages are put into words, always in
// the Russian locale. Some ICU builds put a narrow no-break space (U+202F) or a
// no-break space before "г."; both become an ordinary space here.

const longDate = new Intl.DateTimeFormat('ru-RU', { day: 'numeric', month: 'long', year: 'numeric' });
const numericDateTime = new Intl.DateTimeFormat('ru-RU', {
  day: '2-digit',
  month: '2-digit',
  year: 'numeric',
  hour: '2-digit',
  minute: '2-digit',
  hourCycle: 'h23',
});

function plainSpaces(text: string): string {
  return text.replace(/[\u202f\u00a0]/g, ' ');
}

/** "5 марта 2025 г.": the day divider of the timeline, in local time. */
export function formatDayDivider(iso: string | Date): string {
  const text = plainSpaces(longDate.format(new Date(iso))).trim();
  return text.endsWith('г.') ? text : `${text} г.`;
}

/** "05.03.2025 14:07": the time of a message, in local time. */
export function formatMessageTime(iso: string | Date): string {
  return plainSpaces(numericDateTime.format(new Date(iso)))
    .replace(',', '')
    .replace(/\s+/g, ' ')
    .trim();
}

/** True when both instants fall on the same calendar day in local time. */
export function sameLocalDay(a: string | Date, b: string | Date): boolean {
  const x = new Date(a);
  const y = new Date(b);
  return x.getFullYear() === y.getFullYear() && x.getMonth() === y.getMonth() && x.getDate() === y.getDate();
}

/** True when both instants fall into the same minute of the epoch. */
export function sameMinute(a: string | Date, b: string | Date): boolean {
  return Math.floor(new Date(a).getTime() / 60000) === Math.floor(new Date(b).getTime() / 60000);
}
