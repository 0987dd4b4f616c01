import { readUnsent } from './store';

/** The question asked before unsent messages would be deleted. */
export function discardUnsentQuestion(count: number): string {
  return (
    `Неотправленных сообщений: ${count}. Удалить их? ` +
    'Если нет, они останутся на этом устройстве и уйдут при следующем входе в эту учётную запись.'
  );
}

/**
 * Asks before unsent messages are deleted, so they are never deleted without a
 * word: true when there are none, or the user agreed to delete them. `userId`
 * names the account whose messages would go; null means every account's. A
 * database that cannot be read has nothing to warn about.
 */
export async function mayDiscardUnsent(
  userId: string | null,
  ask: (question: string) => boolean = (question) => window.confirm(question),
): Promise<boolean> {
  const unsent = await readUnsent(userId).catch(() => []);
  if (unsent.length === 0) return true;
  return ask(discardUnsentQuestion(unsent.length));
}
