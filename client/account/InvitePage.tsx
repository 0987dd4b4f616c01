import { useEffect, useRef, useState } from 'react';
import { Link, useNavigate, useSearchParams } from 'react-router';
import { api } from '../core/api';
import { useAuth } from '../core/session';
import { AccountCard } from './AccountCard';
import { ErrorLine } from './fields';
import { failureText } from './navigation';

interface InvitePreview {
  name: string;
  description: string | null;
}

function readPreview(answer: unknown): InvitePreview {
  const record = answer !== null && typeof answer === 'object' ? (answer as Record<string, unknown>) : {};
  return {
    name: typeof record.name === 'string' ? record.name : '',
    description: typeof record.description === 'string' ? record.description : null,
  };
}

/** The first two characters of a name, in capitals (a character, not a UTF-16 half). */
function stamp(name: string): string {
  return Array.from(name).slice(0, 2).join('').toUpperCase();
}

/** An invite link: the community's public preview, and joining it once signed in. */
export function InvitePage() {
  const { user, loading } = useAuth();
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const code = params.get('code') ?? '';
  const [preview, setPreview] = useState<InvitePreview | null>(null);
  const [error, setError] = useState('');
  const joining = useRef(false);

  useEffect(() => {
    if (!code) return;
    let current = true;
    setPreview(null);
    setError('');
    api(`/invites/${encodeURIComponent(code)}`, {}, false).then(
      (answer) => {
        if (current) setPreview(readPreview(answer));
      },
      (failure: unknown) => {
        if (current) setError(failureText(failure, 'Не удалось принять приглашение'));
      },
    );
    return () => {
      current = false;
    };
  }, [code]);

  async function join() {
    if (!code || joining.current) return;
    if (!user) {
      navigate(`/login/?next=${encodeURIComponent(`/invite/?code=${encodeURIComponent(code)}`)}`);
      return;
    }
    joining.current = true;
    try {
      const answer = await api<{ communityId?: unknown }>(`/invites/${encodeURIComponent(code)}/join`, {
        method: 'POST',
      });
      const communityId = typeof answer?.communityId === 'string' ? answer.communityId : '';
      navigate(`/app/?communityId=${encodeURIComponent(communityId)}`);
    } catch (failure) {
      setError(failureText(failure, 'Не удалось принять приглашение'));
    } finally {
      joining.current = false;
    }
  }

  let content;
  if (error) {
    content = <ErrorLine text={error} />;
  } else if (preview) {
    content = (
      <div className="invite-preview">
        <div className="invite-stamp" aria-hidden="true">
          {stamp(preview.name)}
        </div>
        <h2 className="invite-name">{preview.name}</h2>
        <p className="account-copy">{preview.description || 'Вас пригласили присоединиться к сообществу.'}</p>
        <button type="button" className="account-primary" disabled={loading} onClick={join}>
          Присоединиться
        </button>
        {!loading && !user ? (
          <p className="account-links">
            <Link to="/register/">Сначала создать аккаунт</Link>
          </p>
        ) : null}
      </div>
    );
  } else {
    content = <p className="account-note">Проверяем приглашение...</p>;
  }

  return (
    <AccountCard
      eyebrow="Входящая линия"
      heading="Приглашение"
      copy="До вступления вы видите только открытое описание сообщества."
    >
      {content}
    </AccountCard>
  );
}
