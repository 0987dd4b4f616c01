// Slots of the workspace that later work fills (voice room, docks, calls,
// notification prompt, account and community settings, member list). Each is
// marked so that it is easy to find and replace.
export function Placeholder({ slot, label }: { slot: string; label?: string }) {
  return (
    <div className="ws-placeholder" data-placeholder={slot}>
      {label}
    </div>
  );
}
