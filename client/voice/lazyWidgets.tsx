// Stand-ins that load the voice widgets when first shown.
import { lazy, Suspense, type ComponentProps } from 'react';

const widgets = () => import('./widgets');
const LazyConnectionDock = lazy(() => widgets().then((module) => ({ default: module.ConnectionDock })));
const LazyOccupantLines = lazy(() => widgets().then((module) => ({ default: module.OccupantLines })));
const LazyVoicePreview = lazy(() => widgets().then((module) => ({ default: module.VoicePreview })));

export function ConnectionDock(props: ComponentProps<typeof LazyConnectionDock>) {
  return (
    <Suspense fallback={null}>
      <LazyConnectionDock {...props} />
    </Suspense>
  );
}

export function OccupantLines(props: ComponentProps<typeof LazyOccupantLines>) {
  if (props.occupants.length === 0 && !props.self) return null;
  return (
    <Suspense fallback={null}>
      <LazyOccupantLines {...props} />
    </Suspense>
  );
}

export function VoicePreview(props: ComponentProps<typeof LazyVoicePreview>) {
  return (
    <Suspense fallback={null}>
      <LazyVoicePreview {...props} />
    </Suspense>
  );
}
