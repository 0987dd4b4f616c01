export { AccountCard } from './AccountCard';
export { LoginPage } from './LoginPage';
export { RegisterPage } from './RegisterPage';
export { VerifyEmailPage } from './VerifyEmailPage';
export { ResetPasswordPage } from './ResetPasswordPage';
export { InvitePage } from './InvitePage';
