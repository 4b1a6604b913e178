-- Workspaces, their memberships and their pending invitations.

-- name: CreateOrganization :one
-- params: id text, name text, slug text, type OrganizationType, owner_id text
-- result: Organization
INSERT INTO organizations (id, name, slug, type, owner_id)
VALUES ($1, $2, $3, $4, $5)
RETURNING {Organization};

-- name: GetOrganizationByID :one
-- params: id text
-- result: Organization
SELECT {Organization} FROM organizations WHERE id = $1;

-- name: UpdateOrganization :one
-- params: id text, name text
-- result: Organization
UPDATE organizations SET name = $2, updated_at = now()
 WHERE id = $1
RETURNING {Organization};

-- name: CountOrganizationsBySlug :one
-- params: slug text
-- result: int64
SELECT count(*) FROM organizations WHERE slug = $1;

-- name: CountOrganizationsByType :one
-- params: type OrganizationType
-- result: int64
SELECT count(*) FROM organizations WHERE type = $1;

-- name: ListOrganizationsForUser :many
-- params: user_id text
-- result: Organization
SELECT {o.Organization}
  FROM organizations o
  JOIN organization_members m ON m.organization_id = o.id
 WHERE m.user_id = $1
 ORDER BY o.created_at;

-- name: ListOrganizationsWithMembership :many
-- params: user_id text
-- row: ...Organization, member_role OrganizationRole
SELECT {o.Organization}, m.role AS member_role
  FROM organizations o
  JOIN organization_members m ON m.organization_id = o.id
 WHERE m.user_id = $1
 ORDER BY (o.type = 'PERSONAL') DESC, o.created_at;

-- name: GetPrimaryOrganizationForUser :one
-- params: user_id text
-- result: Organization
SELECT {o.Organization}
  FROM organizations o
  JOIN organization_members m ON m.organization_id = o.id
 WHERE m.user_id = $1
 ORDER BY (o.owner_id = $1) DESC, m.joined_at ASC
 LIMIT 1;

-- name: CountOrganizationsAdmin :one
-- params: search text
-- result: int64
SELECT count(*)
  FROM organizations
 WHERE $1::text = '' OR name ILIKE '%' || $1::text || '%' OR slug ILIKE '%' || $1::text || '%';

-- name: ListOrganizationsAdmin :many
-- params: search text, limit int32, offset int32
-- row: ...Organization, owner_email text?, member_count int64
SELECT {o.Organization},
       u.email AS owner_email,
       (SELECT count(*) FROM organization_members m WHERE m.organization_id = o.id) AS member_count
  FROM organizations o
  LEFT JOIN users u ON u.id = o.owner_id
 WHERE $1::text = '' OR o.name ILIKE '%' || $1::text || '%' OR o.slug ILIKE '%' || $1::text || '%'
 ORDER BY o.created_at DESC
 LIMIT $2 OFFSET $3;

-- name: AddOrganizationMember :one
-- params: id text, organization_id text, user_id text, role OrganizationRole
-- result: OrganizationMember
INSERT INTO organization_members (id, organization_id, user_id, role)
VALUES ($1, $2, $3, $4)
RETURNING {OrganizationMember};

-- name: LockOrganization :one
-- params: id text
-- result: text
-- Held until the transaction ends: changes of roles and members of one
-- organisation run one after another.
SELECT id FROM organizations WHERE id = $1 FOR UPDATE;

-- name: GetMembership :one
-- params: organization_id text, user_id text
-- result: OrganizationMember
SELECT {OrganizationMember}
  FROM organization_members
 WHERE organization_id = $1 AND user_id = $2;

-- name: UpdateMemberRole :one
-- params: organization_id text, user_id text, role OrganizationRole
-- result: OrganizationMember
UPDATE organization_members SET role = $3, updated_at = now()
 WHERE organization_id = $1 AND user_id = $2
RETURNING {OrganizationMember};

-- name: RemoveMember :exec
-- params: organization_id text, user_id text
DELETE FROM organization_members WHERE organization_id = $1 AND user_id = $2;

-- name: CountOwnersByOrg :one
-- params: organization_id text
-- result: int64
SELECT count(*) FROM organization_members WHERE organization_id = $1 AND role = 'OWNER';

-- name: ListMembersByOrg :many
-- params: organization_id text
-- row: id text, organization_id text, user_id text, role OrganizationRole, joined_at timestamptz
-- row: email text, name text?, image_url text?
SELECT m.id, m.organization_id, m.user_id, m.role, m.joined_at, u.email, u.name, u.image_url
  FROM organization_members m
  JOIN users u ON u.id = m.user_id
 WHERE m.organization_id = $1
 ORDER BY (m.role = 'OWNER') DESC, (m.role = 'ADMIN') DESC, m.joined_at;

-- name: CreateInvite :one
-- params: id text, organization_id text, email text, role OrganizationRole, invited_by_id text?
-- result: OrganizationInvite
INSERT INTO organization_invites (id, organization_id, email, role, invited_by_id)
VALUES ($1, $2, $3, $4, $5)
ON CONFLICT (organization_id, email) DO UPDATE
   SET role = EXCLUDED.role, invited_by_id = EXCLUDED.invited_by_id, updated_at = now()
RETURNING {OrganizationInvite};

-- name: GetInviteByID :one
-- params: id text
-- result: OrganizationInvite
SELECT {OrganizationInvite} FROM organization_invites WHERE id = $1;

-- name: ListInvitesByOrg :many
-- params: organization_id text
-- row: ...OrganizationInvite, inviter_email text?
SELECT {i.OrganizationInvite}, u.email AS inviter_email
  FROM organization_invites i
  LEFT JOIN users u ON u.id = i.invited_by_id
 WHERE i.organization_id = $1
 ORDER BY i.created_at DESC;

-- name: ListInvitesByEmail :many
-- params: email text
-- result: OrganizationInvite
SELECT {OrganizationInvite} FROM organization_invites WHERE lower(email) = lower($1::text);

-- name: DeleteInvite :exec
-- params: id text
DELETE FROM organization_invites WHERE id = $1;

-- name: GetLastWorkspace :one
-- params: user_id text
-- result: Organization
-- The workspace the user last made active, while they are still a member.
SELECT {o.Organization}
  FROM user_workspaces w
  JOIN organization_members m ON m.organization_id = w.organization_id AND m.user_id = w.user_id
  JOIN organizations o ON o.id = w.organization_id
 WHERE w.user_id = $1;

-- name: SetLastWorkspace :exec
-- params: user_id text, organization_id text
INSERT INTO user_workspaces (user_id, organization_id)
VALUES ($1, $2)
ON CONFLICT (user_id) DO UPDATE SET organization_id = EXCLUDED.organization_id, updated_at = now();
