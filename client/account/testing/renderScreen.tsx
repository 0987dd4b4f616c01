import { render, screen } from '@testing-library/react';
import type { ReactElement } from 'react';
import { MemoryRouter, useLocation, useNavigationType } from 'react-router';
import { setAccessToken } from '../../core/api';
import { AuthProvider } from '../../core/session';
import { installFakeService, type FakeService } from '../../core/session/testing/fakeService';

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

/** A signed-out start: no access token, and the service refuses the refresh cookie. */
export function startSignedOut(): FakeService {
  setAccessToken(null);
  return installFakeService({ 'POST /auth/refresh': { status: 401, body: {} } });
}

/** Where the router is: path and query. */
export const currentAddress = () => screen.getByTestId('location').textContent;
