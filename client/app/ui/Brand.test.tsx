import { describe, expect, it } from 'vitest';
import { render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { Brand } from './Brand';

describe('Brand', () => {
  it.each([
    [{}, '/', true],
    [{ to: '/login/' }, '/login/', true],
    [{ compact: true }, '/', false],
  ])('with %o links to %s (word shown: %s)', (props, href, withWord) => {
    render(
      <MemoryRouter>
        <Brand {...props} />
      </MemoryRouter>,
    );
    const link = screen.getByRole('link', { name: 'Ostrel home' });
    expect(link.getAttribute('href')).toBe(href);
    const image = link.querySelector('img')!;
    expect(image.getAttribute('src')).toBe('/brand-mark.svg');
    expect([image.getAttribute('width'), image.getAttribute('height')]).toEqual(['36', '36']);
    expect(link.textContent).toBe(withWord ? 'Ostrel' : '');
  });
});
