// The workspace's system notifications: the prompt that asks for permission,
// shown while the page's state is "default", and the turning of the
// service's notifications into system notifications while the page is hidden.
import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { connectGateway } from '../core/gateway';
import {
  askForPermission,
  initialNotificationState,
  presentNotification,
  readServiceNotification,
  type NotificationState,
} from './systemNotifications';
import './notifications.css';

export function SystemNotifications() {
  const [state, setState] = useState<NotificationState>(initialNotificationState);
  const [asking, setAsking] = useState(false);
  const navigate = useNavigate();

  useEffect(() => {
    const gateway = connectGateway();
    const onNotification = (payload?: unknown) => {
      const notification = readServiceNotification(payload);
      // Without permission nothing is shown and nothing is reported.
      if (notification) void presentNotification(notification, (address) => navigate(address)).catch(() => {});
    };
    gateway.on('notification:created', onNotification);
    return () => gateway.off('notification:created', onNotification);
  }, [navigate]);

  if (state !== 'default') return null;
  const ask = async () => {
    setAsking(true);
    try {
      setState(await askForPermission());
    } catch {
      setState('denied');
    } finally {
      setAsking(false);
    }
  };
  return (
    <button type="button" className="notify-prompt" disabled={asking} onClick={() => void ask()}>
      <span className="notify-prompt-mark" aria-hidden="true">
        NOTIFY
      </span>
      Включить системные уведомления
    </button>
  );
}
