import { Fragment } from 'react';

const ADDRESS = /https?:\/\/\S+/gi;

export type TextPart = { text: string; link: boolean };

/** Cuts a text into plain stretches and web addresses (http or https up to the next white space). */
export function splitLinks(content: string): TextPart[] {
  const parts: TextPart[] = [];
  let last = 0;
  for (const match of content.matchAll(ADDRESS)) {
    const start = match.index ?? 0;
    if (start > last) parts.push({ text: content.slice(last, start), link: false });
    parts.push({ text: match[0], link: true });
    last = start + match[0].length;
  }
  if (last < content.length) parts.push({ text: content.slice(last), link: false });
  return parts;
}

/** A message's text as typed; only web addresses become links, opened without opener or referrer. */
export function MessageText({ content }: { content: string }) {
  return (
    <div className="ostrel-message-text">
      {splitLinks(content).map((part, index) =>
        part.link ? (
          <a key={index} href={part.text} target="_blank" rel="noopener noreferrer" referrerPolicy="no-referrer">
            {part.text}
          </a>
        ) : (
          <Fragment key={index}>{part.text}</Fragment>
        ),
      )}
    </div>
  );
}
