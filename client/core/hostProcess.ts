import { invokeHost } from './host';

/** Ends the host process and starts the executable again; answers only by failing. */
export async function restartHost(): Promise<void> {
  await invokeHost('plugin:process|restart');
}
