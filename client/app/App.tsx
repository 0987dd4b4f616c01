import { Suspense } from 'react';
import { BrowserRouter, useLocation } from 'react-router';
import { AuthProvider } from '../core/session';
import { DesktopUpdater } from './DesktopUpdater';
import { PAGES } from './pages';
import { PwaRegister } from './PwaRegister';
import { RecoveryBoundary } from './RecoveryBoundary';
import { pageRoute } from './routes';
import { hasHostBridge } from '../core/host';

/** Shows the screen of the current address; navigation swaps screens inside the one document. */
export function CurrentPage() {
  const { pathname } = useLocation();
  const Page = PAGES[pageRoute(pathname, hasHostBridge())];
  // While a screen's code loads the page shows only its background: no text
  // flashes by before the screen itself.
  return (
    <Suspense fallback={<div className="page-loading" aria-busy="true" />}>
      <Page />
    </Suspense>
  );
}

export function App() {
  return (
    <RecoveryBoundary>
      <BrowserRouter>
        <AuthProvider>
          <PwaRegister />
          <CurrentPage />
          <DesktopUpdater />
        </AuthProvider>
      </BrowserRouter>
    </RecoveryBoundary>
  );
}
