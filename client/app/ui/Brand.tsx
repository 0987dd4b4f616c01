import { Link } from 'react-router';

export interface BrandProps {
  /** Only the mark, without the product word. */
  compact?: boolean;
  /** Where the mark links to. */
  to?: string;
}

/** The product's mark: a link home with the logo and, unless compact, the word "Ostrel". */
export function Brand({ compact = false, to = '/' }: BrandProps) {
  return (
    <Link to={to} className="brand" aria-label="Ostrel home">
      <img src="/brand-mark.svg" width={36} height={36} alt="" />
      {!compact && <span className="brand-word">Ostrel</span>}
    </Link>
  );
}
