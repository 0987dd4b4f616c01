import { render } from '@testing-library/react';
import type { ReactElement } from 'react';
import { MemoryRouter, useLocation, useNavigationType } from 'react-router';
import { AuthProvider } from '../../core/session';

/** Shows where the router is, for assertions on navigation. */
function LocationProbe() {
  const location = useLocation();
  const type = useNavigationType();
  return (
    <div data-testid="location" data-navigation={type}>
      {location.pathname + location.search}
    </div>
  );
}

/** Renders a screen at an address, inside the session and a router. */
export function renderScreen(screen: ReactElement, address = '/') {
  return render(
    <MemoryRouter initialEntries={[address]}>
      <AuthProvider>
        {screen}
        <LocationProbe />
      </AuthProvider>
    </MemoryRouter>,
  );
}
