import { BrowserRouter, useLocation } from 'react-router';
import { AuthProvider } from '../core/session';
import { PAGES } from './pages';
import { PwaRegister } from './PwaRegister';
import { RecoveryBoundary } from './RecoveryBoundary';
import { resolveRoute } from './routes';

/** Shows the screen of the current address; navigation swaps screens inside the one document. */
export function CurrentPage() {
  const { pathname } = useLocation();
  const Page = PAGES[resolveRoute(pathname)];
  return <Page />;
}

export function App() {
  return (
    <RecoveryBoundary>
      <BrowserRouter>
        <AuthProvider>
          <PwaRegister />
          <CurrentPage />
        </AuthProvider>
      </BrowserRouter>
    </RecoveryBoundary>
  );
}
