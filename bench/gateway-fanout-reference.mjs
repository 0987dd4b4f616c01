// The reference for bench/gateway-fanout.mjs: the same gateway behaviour on
// the official socket.io server (namespace /realtime, token auth, channel
// rooms, typing relay). Prints {"event":"listening","api":PORT}.
import { createServer } from 'node:http';
import { Server } from 'socket.io';

const ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const http = createServer();
const io = new Server(http, { serveClient: false });
const realtime = io.of('/realtime');

realtime.use((socket, next) => {
  const token = socket.handshake.auth?.token;
  if (typeof token !== 'string' || token === '') return next(new Error('Authentication required'));
  socket.data.userId = token;
  next();
});

realtime.on('connection', (socket) => {
  const user = `user:${socket.data.userId}`;
  socket.join(user);
  socket.on('channel:subscribe', (payload) => {
    if (ID.test(payload?.channelId ?? '')) socket.join(payload.channelId.toLowerCase());
  });
  socket.on('channel:unsubscribe', (payload) => {
    if (ID.test(payload?.channelId ?? '')) socket.leave(payload.channelId.toLowerCase());
  });
  socket.on('typing:set', (payload) => {
    if (!ID.test(payload?.channelId ?? '') || typeof payload.active !== 'boolean') return;
    const channelId = payload.channelId.toLowerCase();
    socket.to(channelId).except(user).emit('typing:changed', {
      channelId,
      userId: socket.data.userId,
      active: payload.active,
    });
  });
});

http.listen(0, '127.0.0.1', () => {
  console.log(JSON.stringify({ event: 'listening', api: http.address().port }));
});
process.on('SIGTERM', () => process.exit(0));
