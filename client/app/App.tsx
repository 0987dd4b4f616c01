import { BrowserRouter, useLocation } from 'react-router';
import { PAGES } from './pages';
import { resolveRoute } from './routes';

/** Shows the screen of the current address; navigation swaps screens inside the one document. */
export function CurrentPage() {
  const { pathname } = useLocation();
  const Page = PAGES[resolveRoute(pathname)];
  return <Page />;
}

export function App() {
  return (
    <BrowserRouter>
      <CurrentPage />
    </BrowserRouter>
  );
}
